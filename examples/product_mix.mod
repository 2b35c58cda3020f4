// Product mix with per-product production caps: make as many of each
// product as pays, within the cap every line allows.
{string} Products = ...;
float profit[Products] = ...;
int cap = ...;

dvar int make[Products] in 0..cap;

maximize sum(p in Products) profit[p] * make[p];

subject to {
}
