"""Quillon: OPL models to SciPy (HiGHS) LP/MILP scripts.

The generator modules are C++ extension modules of this package:
pellbrook (SemanticError), corrisdale (generator base class), fernlow
(tuple-set resolution), dunmarsh (generator factory), tamsworth (the code
generator) and wexcombe (the command line).

The package-level functions below are the layers the command line drives:
`solve` (front end, generator and SciPy), and `generative_solve` /
`generative_feedback` (language-model services over HTTP). Importing the
package is cheap: every heavy module is imported when first needed.
"""
from ._solve import solve
from .genai._generative import generative_feedback, generative_solve

__all__ = ["solve", "generative_solve", "generative_feedback"]
