// Plant opening driven by products' home sites (variables indexed through data)
// and a delivery that lands lead periods later (x[t + lead]).
{string} Sites = ...;
tuple Prod { string name; string site; float margin; }
{Prod} Products = ...;
int T = ...;
range Periods = 1..T;
int lead = ...;
float openCost[Sites] = ...;
float demand[Products][Periods] = ...;

dvar boolean open[Sites];
dvar float+ make[Products][Periods];
dvar float+ arrive[Products][1..T + lead];

maximize sum(p in Products, t in Periods) p.margin * make[p][t] - sum(s in Sites) openCost[s] * open[s];
subject to {
  forall(p in Products, t in Periods) {
    make[p][t] <= 50 * open[p.site];
    arrive[p][t + lead] == make[p][t];
  }
  forall(p in Products, t in Periods: t > lead) arrive[p][t] <= demand[p][t];
  forall(p in Products, t in 1..lead) arrive[p][t] == 0;
}
