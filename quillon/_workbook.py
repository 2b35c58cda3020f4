"""What the spreadsheet reader (src/quillon_core/sources/sheets.cpp) asks of an
.xlsx, .xlsm or .xls workbook beyond its cells' values, each answered with a
maintained library, nothing parsed here but the text of a table reference:

- a workbook-defined name as a range, with openpyxl (.xlsx, .xlsm) or xlrd
  (.xls): one scoped to a sheet (`Sheet1!n`) before the workbook's own; a
  name that stands for no single area of one sheet is refused with what it
  stands for;
- an Excel table reference (`Table3`, `Table3[#Data]`, `Table3[Col]`,
  `Table3[[#Headers],[A]:[B]]`) as a range, from the table definitions
  openpyxl reads (an .xls workbook has none);
- the values of formula cells whose workbook stores none (files written by
  tools that do not compute them), computed with the `formulas` engine, once
  a workbook, and only when a range read holds such a cell; a cell the engine
  cannot evaluate reads as an `Unevaluated`, refused where it is read.

Errors are ValueError with the reason, which the reader places at the
SheetRead.
"""
import contextlib
import io
import re

_CELL = re.compile(r"^\$?([A-Za-z]{1,3})\$?([0-9]{1,7})$")


def _column(letters):
    n = 0
    for ch in letters.upper():
        n = n * 26 + ord(ch) - 64
    return n


def _letters(col):
    s = ""
    col += 1
    while col:
        col, r = divmod(col - 1, 26)
        s = chr(65 + r) + s
    return s


def _box(ref):
    """'A1:C3' (or 'A1') as 0-based (row, col, rows, cols); None when it is no box of cells."""
    parts = ref.split(":")
    if len(parts) > 2:
        return None
    cells = [_CELL.match(p) for p in parts]
    if not all(cells):
        return None
    rows = [int(m.group(2)) - 1 for m in cells]
    cols = [_column(m.group(1)) - 1 for m in cells]
    return min(rows), min(cols), max(rows) - min(rows) + 1, max(cols) - min(cols) + 1


def _ref(box):
    r, c, nr, nc = box
    return f"{_letters(c)}{r + 1}:{_letters(c + nc - 1)}{r + nr}"


class Unevaluated:
    """A formula cell the engine gave no value: refused where it is read."""

    def __init__(self, formula, why):
        self.formula, self.why = formula, why

    def __repr__(self):
        return f"the formula {self.formula} ({self.why})"


class Workbook:
    """The openpyxl and `formulas` views of one workbook file, each made once, when first asked for."""

    def __init__(self, path):
        self.path = path
        self.xls = path.lower().endswith(".xls")
        self._book = None       # openpyxl, whole (tables are read from it)
        self._names = None      # (sheet names, the workbook's names, each sheet's names), read-only
        self._formulas = {}     # sheet -> {(row, col): formula text}
        self._values = None     # the engine's values: (SHEET, row, col) -> value; or the reason it gave none

    def book(self):
        if self._book is None:
            import openpyxl

            self._book = openpyxl.load_workbook(self.path, keep_links=False)
        return self._book

    def names(self):
        if self._names is None and self.xls:
            self._names = _xls_names(self.path)
        if self._names is None:
            import openpyxl

            wb = openpyxl.load_workbook(self.path, read_only=True, keep_links=False)
            try:
                self._names = (list(wb.sheetnames), dict(wb.defined_names),
                               {ws.title: dict(ws.defined_names) for ws in wb.worksheets})
            finally:
                wb.close()
        return self._names

    # ---- defined names and tables

    def name_range(self, name, sheet):
        """(sheet, 'A1:C3') of the defined name `name`: scoped to `sheet` first (when given), then the
        workbook's; a table of that name when no name has it. ValueError when it is neither."""
        sheets, book_names, sheet_names = self.names()
        found = None
        if sheet:
            if sheet not in sheets:
                raise ValueError(f"the workbook has no sheet '{sheet}' (its sheets: {_listed(sheets)})")
            found = sheet_names[sheet].get(name)
        if found is None:
            found = book_names.get(name)
        if found is None and not sheet:
            scoped = [title for title in sheets if name in sheet_names[title]]
            if len(scoped) > 1:
                raise ValueError(f"the name '{name}' is defined on the sheets {_listed(scoped)}; "
                                 f"say which: 'Sheet'!{name}")
            if scoped:
                found = sheet_names[scoped[0]][name]
        if found is None:
            if self._table(name) is not None:
                return self.table_range(name)
            raise ValueError(f"the workbook defines no name '{name}'")
        return self._destination(name, found)

    def _destination(self, name, defined):
        value = (defined.value or "").strip()
        if value.startswith("="):
            value = value[1:]
        areas = _split_areas(value)
        if len(areas) != 1:
            raise ValueError(f"the name '{name}' stands for {len(areas)} areas ({value}); one is read")
        if re.match(r"^[A-Za-z_\\][A-Za-z0-9_.\\]*\[.*\]$", areas[0], re.S):
            # a structured reference into a table (openpyxl's `destinations` fails on these)
            return self.table_range(areas[0])
        sheet, ref = _sheet_and_cells(areas[0])
        box = _box(ref) if ref is not None else None
        if box is None:
            raise ValueError(f"the name '{name}' stands for '{value}', not a range of cells")
        if sheet is None:
            # a range without a sheet: the sheet the name is scoped to
            if defined.localSheetId is None:
                raise ValueError(f"the name '{name}' stands for '{value}', a range that names no sheet")
            sheet = self.names()[0][defined.localSheetId]
        if sheet not in self.names()[0]:
            raise ValueError(f"the name '{name}' stands for '{value}', on a sheet the workbook lacks")
        return sheet, _ref(box)

    def _table(self, name):
        if self.xls:
            return None
        for ws in self.book().worksheets:
            for t in ws.tables.values():
                if t.displayName.lower() == name.lower() or (t.name or "").lower() == name.lower():
                    return ws, t
        return None

    def table_range(self, text):
        """(sheet, 'A1:C3') of a table reference: `T`, `T[]`, `T[#Data]`, `T[Col]`, `T[[Col1]:[Col2]]`,
        `T[[#Headers],[Col1]:[Col2]]`, `T[#All]`, `T[#Totals]`."""
        if self.xls:
            raise ValueError(f"'{text}': tables are read from .xlsx and .xlsm workbooks only")
        m = re.match(r"^([A-Za-z_\\][A-Za-z0-9_.\\]*)(\[.*\])?$", text.strip(), re.S)
        if not m:
            raise ValueError(f"'{text}' is not a table reference (written Table1[Column] or Table1[[#Headers],[A]:[B]])")
        found = self._table(m.group(1))
        if found is None:
            raise ValueError(f"the workbook has no table '{m.group(1)}'")
        ws, table = found
        specials, columns = _table_items(text, m.group(2) or "")
        r0, c0, nr, nc = _box(table.ref)
        heads = table.headerRowCount if table.headerRowCount is not None else 1
        totals = table.totalsRowCount or 0
        names = [c.name for c in table.tableColumns] if table.tableColumns else \
            [str(ws.cell(row=r0 + 1, column=c0 + k + 1).value) for k in range(nc)]
        rows = {"#headers": (r0, heads), "#data": (r0 + heads, nr - heads - totals),
                "#totals": (r0 + nr - totals, totals), "#all": (r0, nr)}
        for s in specials:
            if s not in rows:
                raise ValueError(f"'{text}': '[{s}]' is not read (#All, #Data, #Headers and #Totals are)")
        parts = sorted(rows[s] for s in (specials or ["#data"]))
        first, count = parts[0][0], sum(n for _, n in parts)
        if any(a[0] + a[1] != b[0] for a, b in zip(parts, parts[1:])) or count == 0:
            raise ValueError(f"'{text}' stands for no rows of the table '{table.displayName}' "
                             f"({heads} header and {totals} total rows)")
        lo, hi = 0, nc - 1
        if columns:
            found_cols = []
            for col in columns:
                at = [k for k, n in enumerate(names) if n.lower() == col.lower()]
                if not at:
                    raise ValueError(f"the table '{table.displayName}' has no column '{col}' "
                                     f"(its columns: {_listed(names)})")
                found_cols.append(at[0])
            lo, hi = min(found_cols), max(found_cols)
        return ws.title, _ref((first, c0 + lo, count, hi - lo + 1))

    # ---- formulas without values

    def formula_cells(self, sheet):
        """{(row, col): formula} of the sheet's formula cells (0-based)."""
        if sheet not in self._formulas:
            import openpyxl

            cells = {}
            wb = openpyxl.load_workbook(self.path, read_only=True, keep_links=False)
            try:
                for row in wb[sheet].iter_rows():
                    for c in row:
                        if getattr(c, "data_type", None) == "f" and c.value is not None:
                            text = getattr(c.value, "text", c.value)  # an array formula
                            cells[(c.row - 1, c.column - 1)] = str(text)
            finally:
                wb.close()
            self._formulas[sheet] = cells
        return self._formulas[sheet]

    def fill_formulas(self, sheet, rows, r0, c0, nr, nc):
        """Puts into `rows` (the sheet's values from A1, as the reader holds them; an empty cell None or
        "") the engine's value of each formula cell of the box that holds none. Whether any did."""
        todo = [(r, c) for (r, c) in self.formula_cells(sheet)
                if r0 <= r < r0 + nr and c0 <= c < c0 + nc and _empty(rows, r, c)]
        if not todo:
            return False
        values = self._engine()
        for r, c in sorted(todo):
            formula = self._formulas[sheet][(r, c)]
            if isinstance(values, str):
                v = Unevaluated(formula, values)
            else:
                v = _plain(values.get((sheet.upper(), r, c), _MISSING), formula)
            while len(rows) <= r:
                rows.append([])
            line = rows[r]
            while len(line) <= c:
                line.append("")
            line[c] = v
        return True

    def _engine(self):
        if self._values is None:
            try:
                import formulas
            except ImportError:
                self._values = "the formula engine `formulas` is not installed"
                return self._values
            try:
                # the engine reports its progress on standard error
                with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
                    model = formulas.ExcelModel().loads(self.path).finish()
                    solution = model.calculate()
            except Exception as e:  # the engine's own failure on this workbook, said at each cell read
                self._values = f"the formula engine failed on the workbook: {e or type(e).__name__}"
                return self._values
            values = {}
            for key, v in solution.items():
                m = re.match(r"^'?\[[^\]]*\](.*?)'?!([A-Z]+[0-9]+)$", str(key))
                if m:
                    cell = _box(m.group(2))
                    values[(m.group(1).replace("''", "'").upper(), cell[0], cell[1])] = getattr(v, "value", v)
            self._values = values
        return self._values


_MISSING = object()


class _XlsName:
    """A defined name of an .xls workbook, as `_destination` reads an openpyxl one: the areas it stands for
    as text, and the 0-based index of the sheet it is scoped to (None: the workbook's)."""

    def __init__(self, value, local):
        self.value, self.localSheetId = value, local


def _xls_names(path):
    """(sheet names, the workbook's names, each sheet's names) of an .xls workbook, read with xlrd, which
    evaluates each name's formula: one standing for areas of cells gives them as `'Sheet'!A1:B2`, anything
    else (a constant, a formula, an area over several sheets or in another workbook) the text xlrd gives."""
    import xlrd

    book = xlrd.open_workbook(path, on_demand=True)
    try:
        sheets = list(book.sheet_names())
        book_names, sheet_names = {}, {title: {} for title in sheets}
        for n in book.name_obj_list:
            if n.macro or n.scope < -1 or n.scope >= len(sheets):
                continue  # a macro's name, or one whose scope xlrd could not place
            value = _xls_areas(n.result, sheets)
            if value is None:
                value = (getattr(n.result, "text", "") or "").strip() or "a formula"
            local = None if n.scope == -1 else n.scope
            (book_names if local is None else sheet_names[sheets[local]])[n.name] = _XlsName(value, local)
        return sheets, book_names, sheet_names
    finally:
        book.release_resources()


def _xls_areas(result, sheets):
    """`'Sheet'!A1:B2,...` of an evaluated name that stands for areas of this workbook's sheets, one sheet
    each; None otherwise."""
    from xlrd.formula import oREF

    if result is None or result.kind != oREF or not result.value:
        return None
    areas = []
    for ref in result.value:
        s0, s1, r0, r1, c0, c1 = ref.coords
        if not (0 <= s0 < len(sheets) and s1 == s0 + 1 and r1 > r0 and c1 > c0):
            return None
        title = sheets[s0].replace("'", "''")
        areas.append(f"'{title}'!{_ref((r0, c0, r1 - r0, c1 - c0))}")
    return ",".join(areas)


def _empty(rows, r, c):
    if r >= len(rows) or c >= len(rows[r]):
        return True
    v = rows[r][c]
    return v is None or v == ""


def _plain(v, formula):
    """The engine's value as a cell value: a number, a text or a truth value; an Unevaluated otherwise."""
    if v is _MISSING:
        return Unevaluated(formula, "the formula engine gave it no value")
    try:
        import numpy

        while isinstance(v, numpy.ndarray):
            if v.size != 1:
                return Unevaluated(formula, "it gives an array, not one value")
            v = v.reshape(-1)[0]
        if isinstance(v, numpy.generic):
            v = v.item()
    except ImportError:  # pragma: no cover - numpy comes with the engine
        pass
    from formulas.tokens.operand import XlError

    if isinstance(v, XlError):  # #NAME?, #DIV/0!, #REF!, ...: a text to Python, an error to the workbook
        return Unevaluated(formula, f"it gives {v}")
    if isinstance(v, (bool, int, float, str)):
        return v
    if str(v) == "empty":  # a reference to an empty cell
        return 0
    return Unevaluated(formula, f"it gives {v}")


def _listed(names):
    return ", ".join(f"'{n}'" for n in names)


def _split_areas(value):
    """The comma-separated areas of a name's value, commas inside quotes or brackets kept."""
    out, cur, quoted, depth = [], "", False, 0
    for ch in value:
        if ch == "'":
            quoted = not quoted
        elif not quoted and ch in "([":
            depth += 1
        elif not quoted and ch in ")]":
            depth -= 1
        if ch == "," and not quoted and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    out.append(cur)
    return [a.strip() for a in out if a.strip()]


def _sheet_and_cells(area):
    """('Sheet' or None, 'A1:B2' or None) of `'Sheet'!$A$1:$B$2`, `Sheet!A1`, `A1:B2`."""
    bang = -1
    quoted = False
    for k, ch in enumerate(area):
        if ch == "'":
            quoted = not quoted
        elif ch == "!" and not quoted:
            bang = k
    if bang < 0:
        return None, area if _box(area) else None
    sheet = area[:bang]
    if len(sheet) >= 2 and sheet[0] == sheet[-1] == "'":
        sheet = sheet[1:-1].replace("''", "'")
    cells = area[bang + 1:]
    return sheet, cells if _box(cells) else None


def _table_items(text, brackets):
    """The special items (#data, #headers, ...) and column names of a table reference's brackets."""
    if not brackets or brackets == "[]":
        return [], []
    inner = brackets[1:-1]
    # items: [a],[b]:[c] at the outer level; a single bare item otherwise (T[Col], T[#Data])
    if not inner.startswith("["):
        items = [_unescape(inner)]
        ranged = []
    else:
        items, ranged = [], []
        k = 0
        while k < len(inner):
            if inner[k] != "[":
                raise ValueError(f"'{text}' is not a table reference")
            j, word = k + 1, ""
            while j < len(inner) and inner[j] != "]":
                if inner[j] == "'" and j + 1 < len(inner):
                    j += 1
                word += inner[j]
                j += 1
            if j >= len(inner):
                raise ValueError(f"'{text}' is not a table reference: a '[' without its ']'")
            items.append(word)
            k = j + 1
            while k < len(inner) and inner[k] == " ":
                k += 1
            if k < len(inner) and inner[k] == ":":
                ranged.append(len(items))
                k += 1
            elif k < len(inner) and inner[k] == ",":
                k += 1
            elif k < len(inner):
                raise ValueError(f"'{text}' is not a table reference")
            while k < len(inner) and inner[k] == " ":
                k += 1
    specials = [i.strip().lower() for i in items if i.strip().startswith("#")]
    columns = [i for i in items if not i.strip().startswith("#")]
    if len(columns) > 2 or (len(columns) == 2 and not ranged):
        raise ValueError(f"'{text}': columns are read one, or a span [A]:[B]")
    return specials, columns


def _unescape(word):
    out, k = "", 0
    while k < len(word):
        if word[k] == "'" and k + 1 < len(word):
            k += 1
        out += word[k]
        k += 1
    return out
