// Lane costs and a demand matrix read from flat rows through array comprehensions.
tuple LaneRow { string a; string b; float cost; }
tuple DemRow { string d; string c; float qty; }
{LaneRow} LaneRows = ...;
{DemRow} DemRows = ...;
tuple Lane { string a; string b; }
{Lane} Lanes = { <r.a, r.b> | r in LaneRows };
{string} Depots = { r.a | r in LaneRows };
{string} Cities = { r.b | r in LaneRows };
float price[Lanes] = [ <r.a, r.b> : r.cost | r in LaneRows ];
float want[Cities] = [ c : sum(u in DemRows: u.c == c) u.qty | c in Cities ];
float cap = ...;

dvar float+ x[Lanes];

minimize sum(l in Lanes) price[l] * x[l];
subject to {
  forall(c in Cities) sum(<a, c> in Lanes) x[<a, c>] >= want[c];
  forall(d in Depots) sum(<d, b> in Lanes) x[<d, b>] <= cap;
}
