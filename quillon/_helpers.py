"""The columns of a hand-over that the encoding added rather than the model's
declarations (helpers), and the results with those set apart from the
model's own solution."""
import re

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def helper_columns(generator, inputs, model_text=None):
    """The names of the columns that the encoding added, not the model's own
    decision variables: every column after those the declarations made, and
    the columns of a declaration the front end made for its lowering (max,
    piecewise, truth values). The front end names those after no identifier
    of the model's text, so with the text at hand a declaration whose name is
    none of its words is the front end's."""
    names = inputs.get("var_names")
    declared = inputs.get("declared_columns")
    if not isinstance(names, list) or not isinstance(declared, int):
        return []
    helpers = list(names[declared:])
    if model_text is None:
        return helpers
    words = set(_IDENTIFIER.findall(model_text))
    ast = getattr(generator, "ast", None)
    decls = ast.get("declarations", []) if isinstance(ast, dict) else []
    made = {d.get("name") for d in decls if isinstance(d, dict) and str(d.get("type", "")).startswith("dvar")
            and isinstance(d.get("name"), str) and d.get("name") not in words}
    if not made:
        return helpers
    own = {d.get("name") for d in decls if isinstance(d, dict) and isinstance(d.get("name"), str)} - made

    def owner(column):
        # the longest declaration name the column is named after (x, x_1_2)
        best = None
        for cut in [len(column)] + [i for i, ch in enumerate(column) if ch == "_"]:
            head = column[:cut]
            if head in made or head in own:
                best = head if best is None or len(head) > len(best) else best
        return best

    return [n for n in names[:declared] if owner(n) in made] + helpers


def set_apart(results, helpers):
    """The results with the helper columns moved from `solution` to
    `helper_columns` (absent when there are none)."""
    solution = results.get("solution")
    if not helpers or not isinstance(solution, dict):
        return results
    # taken out of the solution in place (a dict of these results alone,
    # made by the block or copied by `_results`), in column order as
    # `helper_columns` lists them: the model's columns, often a million, are
    # not copied into a new dict
    results["helper_columns"] = {k: solution.pop(k) for k in helpers if k in solution}
    return results
