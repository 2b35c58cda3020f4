"""Quillon: OPL models to SciPy (HiGHS) LP/MILP scripts.

The generator modules are C++ extension modules of this package:
pellbrook (SemanticError), corrisdale (generator base class), fernlow
(tuple-set resolution), dunmarsh (generator factory), tamsworth (the code
generator) and wexcombe (the command line).
"""
