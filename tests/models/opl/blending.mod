// Blending: alloys from raw materials meeting grade windows at least cost.
tuple Raw { key string name; float cost; float stock; }
{Raw} Raws = ...;
{string} Elements = ...;
tuple Share { string raw; string elem; float pct; }
{Share} Shares = ...;
float pct[r in Raws][e in Elements] = sum(s in Shares: s.raw == r.name && s.elem == e) s.pct;
float lowGrade[Elements] = ...;
float highGrade[Elements] = ...;
float batch = ...;

setof(string) Cheap = { r.name | r in Raws : r.cost <= 20 };
dvar float use[Raws] in 0..batch;
dexpr float content[e in Elements] = sum(r in Raws) pct[r][e] / 100 * use[r];

minimize sum(r in Raws) r.cost * use[r];
subject to {
  sum(r in Raws) use[r] == batch;
  forall(e in Elements) {
    content[e] >= lowGrade[e] / 100 * batch;
    content[e] <= highGrade[e] / 100 * batch;
  }
  forall(r in Raws) use[r] <= r.stock;
  sum(r in Raws: r.name in Cheap) use[r] >= 0.3 * batch;
}
