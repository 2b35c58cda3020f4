// The script's closing block for the solver `gurobi`: the same checks as the
// HiGHS block (handover.hpp's lines), the model built with gurobipy's matrix
// interface.
#include "script/handover.hpp"

#include <string>
#include <vector>

#include "tolerances.hpp"

namespace tw::handover {

namespace {

// ---------------------------------------------------------------------------
// The gurobi block

const char *const kGurobiBlock[] = {
    "",
    "@R = {}",
    "try:",
    "    import gurobipy as gp",
    "    from gurobipy import GRB",
    "except ImportError:",
    "    gp = None",
    "if gp is None:",
    "    @R['status'] = 'ERROR'",
    "    @R['message'] = \"the solver 'gurobi' needs gurobipy, which is not installed (pip install 'quillon[gurobi]')\"",
    "    @R['objective_value'] = None",
    "else:",
    "    try:",
    "        try:",
    "            big_m_limits",
    "        except NameError:",
    "            big_m_limits = []",
    "        try:",
    "            solver_options",
    "        except NameError:",
    "            solver_options = {}",
    "        start_time = time.time()",
    "        _bounds_arr = np.array(bounds, dtype=float).reshape(-1, 2)",
    "@INWARD",
    "        # linprog's bounds (NaN or an infinity for no bound) as gurobi's",
    "        def _grb_bounds(_lims):",
    "            _lb = np.where(np.isnan(_lims[:, 0]), -np.inf, _lims[:, 0])",
    "            _ub = np.where(np.isnan(_lims[:, 1]), np.inf, _lims[:, 1])",
    "            return np.clip(_lb, -GRB.INFINITY, GRB.INFINITY), np.clip(_ub, -GRB.INFINITY, GRB.INFINITY)",
    "        lb, ub = _grb_bounds(_bounds_arr)",
    "@TYPES",
    "@MAGNITUDE",
    "        if _crossed:",
    "            @R['status'] = 'INFEASIBLE'",
    "            @R['message'] = @CROSSED",
    "            @R['objective_value'] = None",
    "        elif _beyond:",
    "            @R['status'] = 'ERROR'",
    "            @R['message'] = _beyond",
    "            @R['objective_value'] = None",
    "        else:",
    "          with gp.Env(empty=True) as env:",
    "              env.setParam('OutputFlag', 0)",
    "              env.start()",
    "              with gp.Model(env=env) as model:",
    "                  x = model.addMVar(len(var_names), lb=lb, ub=ub, vtype=vtype)",
    "                  model.setObjective(np.asarray(c, dtype=float) @ x, GRB.MINIMIZE)",
    "                  if A_ub is not None:",
    "                      model.addMConstr(A_ub, x, '<', np.asarray(b_ub, dtype=float))",
    "                  if A_eq is not None:",
    "                      model.addMConstr(A_eq, x, '=', np.asarray(b_eq, dtype=float))",
    "                  # the logic encodings' tolerances: an integrality tolerance small enough for their big-M,",
    "                  # a gap that stops no search short of the optimum",
    "                  if 'mip_feasibility_tolerance' in solver_options:",
    "                      model.Params.IntFeasTol = max(@INTFEASFLOOR, solver_options['mip_feasibility_tolerance'])",
    "                  if 'mip_rel_gap' in solver_options:",
    "                      model.Params.MIPGap = solver_options['mip_rel_gap']",
    "                  # a terminal's progress line, when the solve runs in process beside one",
    "                  model.optimize(globals().get('_grb_watch'))",
    "                  if model.Status == GRB.INF_OR_UNBD:",
    "                      # tell infeasible from unbounded",
    "                      model.Params.DualReductions = 0",
    "                      model.optimize()",
    "                  end_time = time.time()",
    "                  status_map = {GRB.OPTIMAL: 'OPTIMAL', GRB.ITERATION_LIMIT: 'ITERATION_LIMIT', "
    "GRB.NODE_LIMIT: 'ITERATION_LIMIT', GRB.TIME_LIMIT: 'ITERATION_LIMIT', GRB.INFEASIBLE: 'INFEASIBLE', "
    "GRB.UNBOUNDED: 'UNBOUNDED'}",
    "                  message_map = {GRB.OPTIMAL: 'Optimal solution found.', "
    "GRB.ITERATION_LIMIT: 'Iteration limit reached.', GRB.NODE_LIMIT: 'Node limit reached.', "
    "GRB.TIME_LIMIT: 'Time limit reached.', GRB.INFEASIBLE: 'The problem is infeasible.', "
    "GRB.UNBOUNDED: 'The problem is unbounded.'}",
    "                  status_str = status_map.get(model.Status, 'ERROR')",
    "                  message = message_map.get(model.Status, 'Gurobi ended with status ' + str(model.Status) + '.')",
    "                  if model.Status == GRB.OPTIMAL:",
    "                      stats = {}",
    "                      stats['status'] = model.Status",
    "                      stats['message'] = message",
    "                      stats['nit'] = int(model.IterCount)",
    "                      stats['crossover_nit'] = None",
    "                      stats['time'] = end_time - start_time",
    "                      _obj_full = model.ObjVal",
    "                      _x_mip = x.X",
    "@CHECK",
    "                      print('Optimal solution found:')",
    "                      solution = {}",
    "                      for i, name in enumerate(var_names):",
    "                          solution[name] = float(_x_chk[i])",
    "                          if abs(_x_chk[i]) > 1e-8:",
    "                              print(f'{name}: {_x_chk[i]}')",
    "                      objective_value = float(np.dot(np.asarray(c, dtype=float), _x_chk)) if _int_mask.any() else _obj_full",
    "@OBJECTIVE",
    "                      if not np.isfinite(objective_value):",
    "                          status_str = 'ERROR'",
    "                          @R['message'] = 'the solver reported a non-finite objective value'",
    "@REPORTED",
    "                      @R['stats'] = stats",
    "                  else:",
    "@FAILED",
    "    except gp.GurobiError as e:",
    "        @R['status'] = 'ERROR'",
    "        if e.errno == 10010:",
    "            @R['message'] = ('the model (' + str(len(var_names)) + ' columns, ' + str(len(b_ub) + len(b_eq)) + "
    "' rows) is too large for the size-limited licence of gurobipy: ' + str(e))",
    "        else:",
    "            @R['message'] = 'gurobi: ' + str(e)",
    "        @R['objective_value'] = None",
    "    except Exception as e:",
    "        @R['status'] = 'ERROR'",
    "        @R['message'] = str(e)",
    "        @R['objective_value'] = None",
    "@END",
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

std::string gurobi_block(const std::string &results_var, bool with_integrality,
                         const std::vector<std::string> &magnitude) {
    std::string out;
    bool first = true;
    for (const char *l : kGurobiBlock) {
        std::string text(l);
        if (text == "@REPORTED") {
            text.clear();
            std::vector<std::string> far_solve = {
                "x.LB, x.UB = _grb_bounds(_bounds_far)",
                "model.optimize()",
                "_v_far = model.ObjVal if model.Status == GRB.OPTIMAL else None",
            };
            for (const std::string &l : reported_lines(results_var, far_solve))
                text += (text.empty() ? "" : "\n") + std::string(22, ' ') + l;
        } else if (text == "@END") {
            text.clear();
            for (const std::string &l : end_lines(results_var)) text += (text.empty() ? "" : "\n") + l;
        } else if (text == "@FAILED") {
            text.clear();
            for (const std::string &l : failed_lines(results_var, "message"))
                text += (text.empty() ? "" : "\n") + std::string(22, ' ') + l;
        } else if (text == "@CHECK") {
            text.clear();
            std::vector<std::string> polish = {"x.LB, x.UB = _grb_bounds(_fixed_bnds)", "model.optimize()",
                                               "_x_lp = x.X if model.Status == GRB.OPTIMAL else None",
                                               "x.LB, x.UB = lb, ub"};
            for (const std::string &l : point_check_lines("_x_mip", "_bounds_arr", polish)) text += (text.empty() ? "" : "\n") + std::string(22, ' ') + l;
        } else if (text == "@OBJECTIVE") {
            text.clear();
            for (const std::string &l : objective_lines()) text += (text.empty() ? "" : "\n") + std::string(22, ' ') + l;
        } else if (text == "@MAGNITUDE") {
            text = "        import warnings";
            for (const std::string &l : magnitude) text += "\n" + std::string(8, ' ') + l;
        } else if (text == "@INWARD") {
            text.clear();
            for (const std::string &l : integer_bound_lines()) text += (text.empty() ? "" : "\n") + std::string(8, ' ') + l;
        } else if (text == "@TYPES") {
            // linprog's integrality codes: 0 continuous, 1 integer, 2 semi-continuous, 3 semi-integer
            text = with_integrality
                       ? "        kinds = {0: GRB.CONTINUOUS, 1: GRB.INTEGER, 2: GRB.SEMICONT, 3: GRB.SEMIINT}\n"
                         "        vtype = np.array([kinds[int(k)] for k in integrality])"
                       : "        vtype = GRB.CONTINUOUS";
        } else {
            text = replace_all(text, "@CROSSED", kCrossedMessage);
            text = replace_all(text, "@INTFEASFLOOR", kScriptIntFeasFloor);
            text = replace_all(text, "@R", results_var);
        }
        if (!first) out += '\n';
        out += text;
        first = false;
    }
    return out;
}

}  // namespace tw::handover
