"""A copy of the package whose front end is a stand-in that reads a model
already parsed: the model text is JSON holding the model AST ("model") and
its data ("data"), compiled by the real generator. It lets the command line's
solve and generative paths run end to end before the OPL front end exists;
the tests that use it say so."""
import os
import shutil

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

STAND_IN = '''
import copy
import json


class OPLCompiler:
    def compile_model(self, model_code, data_code, solver="scipy", model_name="<model>", data_name="<data>",
                      include_dirs=None):
        if solver != "scipy":
            raise ValueError(f"solver {solver!r} is not supported")
        doc = json.loads(model_code)
        if not isinstance(doc, dict) or "model" not in doc:
            raise SyntaxError("not a parsed model")
        data = json.loads(data_code) if data_code and data_code.strip() else doc.get("data")
        from quillon.dunmarsh import SciPyCodeGenerator

        code = SciPyCodeGenerator(copy.deepcopy(doc["model"]), copy.deepcopy(data)).generate_code()
        return doc["model"], code, data

    def parse_model(self, model_code, data_code=None, model_name="<model>", data_name="<data>"):
        doc = json.loads(model_code)
        if not isinstance(doc, dict) or "model" not in doc:
            raise SyntaxError("not a parsed model")
        data = json.loads(data_code) if data_code and data_code.strip() else doc.get("data")
        return copy.deepcopy(doc["model"]), copy.deepcopy(data)

    def generate(self, model_code, data_code=None, model_name="<model>", data_name="<data>", script=True,
                 include_dirs=None, write=None):  # a parsed model has no execute blocks to print
        from quillon.dunmarsh import SciPyCodeGenerator
        from quillon.tamsworth import _generate_values

        generator = SciPyCodeGenerator(*self.parse_model(model_code, data_code, model_name, data_name))
        if not script:
            return generator, _generate_values(generator)
        return generator, generator.generate_code()
'''


def package_with_stand_in(root):
    """Copies quillon/ under `root` with the stand-in front end; returns root."""
    target = os.path.join(root, "quillon")
    shutil.copytree(os.path.join(REPO, "quillon"), target,
                    ignore=shutil.ignore_patterns("__pycache__", "quillon_core*"))
    with open(os.path.join(target, "quillon_core.py"), "w", encoding="utf-8") as f:
        f.write(STAND_IN)
    return str(root)
