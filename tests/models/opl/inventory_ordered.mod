// Buy/store/sell over ordered months: prev/first/last/ord on the month set.
{string} Months = ...;
float price[Months] = ...;
float sellPrice[Months] = ...;
float maxSell[Months] = ...;
float storeCap = ...;
float initial = ...;
float finalStock = ...;

dvar float+ buy[Months];
dvar float+ sell[Months];
dvar float stock[Months] in 0..storeCap;

// a storage charge that grows with the month's position
maximize sum(m in Months) (sellPrice[m] * sell[m] - price[m] * buy[m] - 0.5 * ord(Months, m) * stock[m]);
subject to {
  stock[first(Months)] == initial + buy[first(Months)] - sell[first(Months)];
  forall(m in Months: m != first(Months))
    carry: stock[m] == stock[prev(Months, m)] + buy[m] - sell[m];
  forall(m in Months) sell[m] <= maxSell[m];
  stock[last(Months)] >= finalStock;
  // nothing is sold in a month after a month with no stock left over
  forall(m in Months: m != last(Months)) sell[next(Months, m)] <= stock[m] + buy[next(Months, m)];
}
