// Data declarations shared by the shift models.
{string} Workers = ...;
{string} Shifts = ...;
int pref[Workers][Shifts] = ...;   // maxint: cannot work that shift
int need[Shifts] = ...;
