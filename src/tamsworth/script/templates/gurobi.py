## The closing block for gurobi: the same results dictionary as HiGHS's block,
## the model built with gurobipy's matrix interface, the same checks (checks.py).


##@ section block
## The function `solve_and_check` of the script's preamble, as HiGHS's
## (highs.py): the model built with gurobipy's matrix interface, solved, and
## its answer checked; returns the results dictionary `__R__`.
def solve_and_check(scope):
    """Solves the model whose values `scope` holds by name (the script's
    globals) with gurobi, checks the answer, and returns the results dictionary."""
    __R__ = {}
    try:
        import gurobipy as gp
        from gurobipy import GRB
    except ImportError:
        gp = None
    if gp is None:
        __R__['status'] = 'ERROR'
        __R__['message'] = __MISSING__
        __R__['objective_value'] = None
    else:
        try:
            pass  ##@ insert model
            pass  ##@ insert objective_parts
            pass  ##@ insert lex_row
            ## the strict comparisons' margins are narrowed by HiGHS's block only
            ## (checks.py, section narrow); here an optimum on a margin's edge is
            ## told as at the comparison's limit (section margin_edge)
            _margin_edge = _margin_why = None
            start_time = time.time()
            _bounds_arr = np.array(bounds, dtype=float).reshape(-1, 2)
            pass  ##@ insert inward
            # linprog's bounds (NaN or an infinity for no bound) as gurobi's
            def _grb_bounds(_lims):
                _lb = np.where(np.isnan(_lims[:, 0]), -np.inf, _lims[:, 0])
                _ub = np.where(np.isnan(_lims[:, 1]), np.inf, _lims[:, 1])
                return np.clip(_lb, -GRB.INFINITY, GRB.INFINITY), np.clip(_ub, -GRB.INFINITY, GRB.INFINITY)
            lb, ub = _grb_bounds(_bounds_arr)
            ## linprog's integrality codes: 0 continuous, 1 integer, 2 semi-continuous, 3 semi-integer
            ##@ if integrality
            kinds = {0: GRB.CONTINUOUS, 1: GRB.INTEGER, 2: GRB.SEMICONT, 3: GRB.SEMIINT}
            vtype = np.array([kinds[int(k)] for k in integrality])
            ##@ else
            vtype = GRB.CONTINUOUS
            ##@ end
            import warnings
            pass  ##@ insert magnitude
            pass  ##@ insert settings
            ## the settings under gurobi's names
            _own = __SETTING_NAMES__
            if _crossed:
                __R__['status'] = 'INFEASIBLE'
                __R__['message'] = __CROSSED__
                __R__['objective_value'] = None
            elif _beyond:
                __R__['status'] = 'ERROR'
                __R__['message'] = _beyond
                __R__['objective_value'] = None
            else:
              with gp.Env(empty=True) as env:
                  env.setParam('OutputFlag', 0)
                  env.start()
                  with gp.Model(env=env) as model:
                      x = model.addMVar(len(var_names), lb=lb, ub=ub, vtype=vtype)
                      if hessian is None:
                          model.setObjective(np.asarray(c, dtype=float) @ x, GRB.MINIMIZE)
                      else:
                          ## the Hessian's lower triangle as the whole symmetric matrix: c @ x + x @ H @ x / 2
                          from scipy.sparse import coo_matrix
                          _hr, _hc, _hv = np.asarray(hessian[0]), np.asarray(hessian[1]), np.asarray(hessian[2], dtype=float)
                          _off = _hr != _hc
                          _H = coo_matrix((np.concatenate([_hv, _hv[_off]]), (np.concatenate([_hr, _hc[_off]]), np.concatenate([_hc, _hr[_off]]))), shape=(len(var_names), len(var_names))).tocsr()
                          model.setObjective(np.asarray(c, dtype=float) @ x + 0.5 * (x @ _H @ x), GRB.MINIMIZE)
                      if A_ub is not None:
                          model.addMConstr(A_ub, x, '<', np.asarray(b_ub, dtype=float))
                      if A_eq is not None:
                          model.addMConstr(A_eq, x, '=', np.asarray(b_eq, dtype=float))
                      # the logic encodings' tolerances: an integrality tolerance small enough for their big-M,
                      # a gap that stops no search short of the optimum
                      if 'mip_feasibility_tolerance' in solver_options:
                          model.Params.IntFeasTol = max(__INT_FEAS_FLOOR__, solver_options['mip_feasibility_tolerance'])
                      if 'mip_rel_gap' in solver_options:
                          model.Params.MIPGap = solver_options['mip_rel_gap']
                      for _k, _v in _settings.items():
                          setattr(model.Params, _own[_k], _v)
                      # a terminal's progress line, when the solve runs in process beside one
                      model.optimize(globals().get('_grb_watch'))
                      if model.Status == GRB.INF_OR_UNBD:
                          # tell infeasible from unbounded
                          model.Params.DualReductions = 0
                          model.optimize()
                      ## staticLex: each later criterion solved with every earlier one held at
                      ## its optimum by a constraint; `c` and `objective_offset` end as the
                      ## last criterion's
                      if lex_criteria and model.Status == GRB.OPTIMAL:
                          _lex_all = [(np.asarray(c, dtype=float), float(objective_offset))] + [(np.asarray(_c, dtype=float), float(_b)) for _c, _b in lex_criteria]
                          for _c, _b in _lex_all[1:]:
                              _held = float(np.asarray(c, dtype=float) @ np.asarray(x.X, dtype=float))
                              model.addConstr(np.asarray(c, dtype=float) @ x <= _held_at(_held))
                              c, objective_offset = _c, _b
                              model.setObjective(np.asarray(c, dtype=float) @ x, GRB.MINIMIZE)
                              model.optimize()
                              if model.Status != GRB.OPTIMAL:
                                  break
                      end_time = time.time()
                      status_map = {GRB.OPTIMAL: 'OPTIMAL', GRB.ITERATION_LIMIT: 'ITERATION_LIMIT', GRB.NODE_LIMIT: 'ITERATION_LIMIT', GRB.TIME_LIMIT: 'TIME_LIMIT', GRB.INTERRUPTED: 'INTERRUPTED', GRB.INFEASIBLE: 'INFEASIBLE', GRB.UNBOUNDED: 'UNBOUNDED'}
                      message_map = {GRB.OPTIMAL: 'Optimal solution found.', GRB.ITERATION_LIMIT: 'Iteration limit reached.', GRB.NODE_LIMIT: 'Node limit reached.', GRB.TIME_LIMIT: 'Time limit reached.', GRB.INTERRUPTED: 'The solve was interrupted.', GRB.INFEASIBLE: 'The problem is infeasible.', GRB.UNBOUNDED: 'The problem is unbounded.'}
                      status_str = status_map.get(model.Status, 'ERROR')
                      message = message_map.get(model.Status, 'Gurobi ended with status ' + str(model.Status) + '.')
                      _message = message
                      _point = x.X if model.SolCount > 0 else None
                      pass  ##@ insert limit
                      if model.Status == GRB.OPTIMAL or _incumbent:
                          stats = {}
                          stats['status'] = model.Status
                          stats['message'] = message
                          stats['nit'] = int(model.IterCount)
                          stats['crossover_nit'] = None
                          stats['time'] = end_time - start_time
                          _obj_full = model.ObjVal
                          _x_mip = x.X
                          ## read before the polish solves the model again
                          _bound_min = model.ObjBound if _mip else None
                          pass  ##@ insert point_check
                          pass  ##@ insert margin_edge
                          print('Optimal solution found:')
                          solution = {}
                          for i, name in enumerate(var_names):
                              solution[name] = float(_x_chk[i])
                              if abs(_x_chk[i]) > 1e-8:
                                  print(f'{name}: {_x_chk[i]}')
                          objective_value = float(np.dot(np.asarray(c, dtype=float), _x_chk)) if _int_mask.any() else _obj_full
                          pass  ##@ insert objective
                          if not np.isfinite(objective_value):
                              status_str = 'ERROR'
                              __R__['message'] = 'the solver reported a non-finite objective value'
                          elif status_str != 'OPTIMAL':
                              __R__['message'] = message
                          pass  ##@ insert bound
                          pass  ##@ insert reported
                          __R__['stats'] = stats
                      else:
                          pass  ##@ insert failed
        except gp.GurobiError as e:
            __R__['status'] = 'ERROR'
            if e.errno == 10010:
                __R__['message'] = ('the model (' + str(len(var_names)) + ' columns, ' + str(len(b_ub) + len(b_eq)) + ' rows) is too large for the size-limited licence of gurobipy: ' + str(e))
            else:
                __R__['message'] = 'gurobi: ' + str(e)
            __R__['objective_value'] = None
        except Exception as e:
            pass  ##@ insert raised
    pass  ##@ insert left
    return __R__


##@ section polish
## the LP over `_fixed_bnds` (the integer columns fixed) for the point check
x.LB, x.UB = _grb_bounds(_fixed_bnds)
model.optimize()
_x_lp = x.X if model.Status == GRB.OPTIMAL else None
x.LB, x.UB = lb, ub


##@ section far_solve
## the model solved within `_bounds_far` for the probe of the assumed limits
x.LB, x.UB = _grb_bounds(_bounds_far)
model.optimize()
_v_far = model.ObjVal if model.Status == GRB.OPTIMAL else None


##@ section margin_edge
## A point on the edge of a strict comparison's margin (a row that the margins'
## test level widens at the point, tight there within gurobi's feasibility
## tolerance, 1e-6): the optimum may lie at the comparison's limit, which no
## point reaches, and gurobi's block does not narrow the margins to tell: it is
## not called optimal (MARGIN_LIMIT, the point reported). A row whose margin
## its 0/1 column's value cancels (the row freed by that column) is not widened.
if margin_test and A_ub is not None and status_str == 'OPTIMAL':
    _A_lv = csr_matrix(A_ub)
    _x_lv = np.asarray(_x_chk, dtype=float)
    _slack = np.asarray(b_ub, dtype=float) - _A_lv @ _x_lv
    _size = abs(_A_lv) @ np.abs(_x_lv)
    _widen = {}
    for _r_w, _v_w in zip(margin_test[3], margin_test[4]):
        _widen[_r_w] = _widen.get(_r_w, 0.0) + _v_w
    for _r_w, _j_w, _v_w in zip(margin_test[0], margin_test[1], margin_test[2]):
        _widen[_r_w] = _widen.get(_r_w, 0.0) - _v_w * _x_lv[_j_w]
    _tight = [_r_w for _r_w in sorted(_widen) if _widen[_r_w] > 1e-12 * (1.0 + _size[_r_w])
              and _slack[_r_w] <= 1e-6 * (1.0 + _size[_r_w])]
    if _tight:
        _named = [_r_w for _r_w in _tight if _r_w in margin_places]
        _margin_edge = margin_places[_named[0]] if _named else 'a strict comparison'
        _margin_why = "its point lies on the margin's edge, and gurobi's solve does not narrow the margins to tell"
