// Weights and arc prices read from rows of data through array comprehensions.
tuple Row { string item; float w; float v; }
{Row} Rows = ...;
{string} Items = { r.item | r in Rows };
float weight[Items] = [ r.item : r.w | r in Rows ];
float value[Items] = [ r.item : r.v | r in Rows ];
float cap = ...;

dvar boolean pick[Items];

maximize sum(i in Items) value[i] * pick[i];
subject to {
  sum(i in Items) weight[i] * pick[i] <= cap;
}
