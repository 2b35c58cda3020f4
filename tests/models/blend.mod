// Blending: mix raw oils into a product meeting quality bounds; maximize profit.
{string} Oils = ...;
float price[Oils] = ...;
float hardness[Oils] = ...;
float avail[Oils] = ...;
float sellPrice = ...;
float hMin = ...;
float hMax = ...;
int veg[Oils] = ...;

dvar float+ use[Oils];
dvar float+ produce;

dexpr float revenue = sellPrice * produce;
dexpr float rawCost = sum(o in Oils) price[o] * use[o];
maximize revenue - rawCost;
subject to {
  balance: sum(o in Oils) use[o] == produce;
  vegCap: sum(o in Oils: veg[o] == 1) use[o] <= 200;
  nonVegCap: sum(o in Oils: veg[o] != 1) use[o] <= 250;
  hardLo: sum(o in Oils) hardness[o] * use[o] >= hMin * produce;
  hardHi: sum(o in Oils) hardness[o] * use[o] <= hMax * produce;
  forall(o in Oils) availCap: use[o] <= avail[o];
}
