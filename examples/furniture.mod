// Furniture workshop: desks and tables share wood and labour; choose the
// output that earns most.
{string} Products = ...;
{string} Resources = ...;
float profit[Products] = ...;
float use[Resources][Products] = ...;
float capacity[Resources] = ...;

dvar float+ make[Products];

maximize sum(p in Products) profit[p] * make[p];

subject to {
  forall(r in Resources)
    sum(p in Products) use[r][p] * make[p] <= capacity[r];
}
