// Spreadsheets named by data files: reading ranges of cells.
#include "sources/sheets.hpp"

#include "sources/text.hpp"

#include <algorithm>
#include <cctype>

namespace qc::sources {

namespace {

std::string lower_ext(const std::string &path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot);
    for (char &ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e;
}

[[noreturn]] void value_error(const std::string &msg) { qcore::raise(PyExc_ValueError, msg); }

std::string exception_text(py::error_already_set &e) {
    std::string t = qcore::str(e.value());
    return t.empty() ? std::string(Py_TYPE(e.value().ptr())->tp_name) : t;
}

}  // namespace

bool readable_workbook(const std::string &path) {
    std::string e = lower_ext(path);
    return e == ".xlsx" || e == ".xlsm" || e == ".xls" || e == ".ods" || e == ".csv";
}

bool writable_workbook(const std::string &path) {
    std::string e = lower_ext(path);
    return e == ".xlsx" || e == ".xlsm";
}

std::optional<std::pair<size_t, size_t>> parse_cell(std::string_view ref) {
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    size_t col = 0, letters = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        col = col * 26 + static_cast<size_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        ++i;
        if (++letters > 3) return std::nullopt;
    }
    if (letters == 0) return std::nullopt;
    if (i < ref.size() && ref[i] == '$') ++i;
    size_t row = 0, digits = 0;
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
        row = row * 10 + static_cast<size_t>(ref[i] - '0');
        ++i;
        if (++digits > 7) return std::nullopt;
    }
    if (digits == 0 || i != ref.size() || row == 0 || col > 16384 || row > 1048576) return std::nullopt;
    return std::make_pair(row - 1, col - 1);
}

std::string cell_name(size_t row, size_t col) {
    std::string letters;
    for (size_t c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

std::optional<SheetRange> parse_range(const std::string &text, std::string &why) {
    SheetRange r;
    if (size_t open = text.find('['); open != std::string::npos && open > 0 && text.back() == ']') {
        // an Excel table reference, read whole by the helper: Table1[...]
        bool name = std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_' || text[0] == '\\';
        for (size_t i = 0; i < open; ++i)
            name = name && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.' || text[i] == '\\');
        if (name) {
            r.named = r.table = true;
            r.name = text;
            return r;
        }
    }
    std::string cells = text;
    // the sheet: up to the last '!' outside quotes
    size_t bang = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') quoted = !quoted;
        else if (text[i] == '!' && !quoted) bang = i;
    }
    if (bang != std::string::npos) {
        std::string sheet = text.substr(0, bang);
        if (sheet.size() >= 2 && sheet.front() == '\'' && sheet.back() == '\'') {
            sheet = sheet.substr(1, sheet.size() - 2);
            std::string unq;
            for (size_t i = 0; i < sheet.size(); ++i) {  // '' inside quotes is one quote
                unq += sheet[i];
                if (sheet[i] == '\'' && i + 1 < sheet.size() && sheet[i + 1] == '\'') ++i;
            }
            sheet = unq;
        }
        if (sheet.empty()) {
            why = "the range '" + text + "' names no sheet before '!'";
            return std::nullopt;
        }
        r.sheet = sheet;
        cells = text.substr(bang + 1);
    }
    size_t colon = cells.find(':');
    auto a = parse_cell(cells.substr(0, colon));
    auto b = colon == std::string::npos ? a : parse_cell(cells.substr(colon + 1));
    if (!a || !b) {
        // a defined name: letters, digits, '_' and '.', not a cell; after a sheet, the name scoped to it
        bool name = !cells.empty() &&
                    (std::isalpha(static_cast<unsigned char>(cells[0])) || cells[0] == '_' || cells[0] == '\\');
        for (char ch : cells)
            name = name && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '\\');
        if (!name) {
            why = "'" + text + "' is not a range (written 'Sheet'!A1:C10, Sheet1!A1:C10, A1:C10, a defined name or "
                  "a table reference Table1[Column])";
            return std::nullopt;
        }
        r.named = true;
        r.name = cells;
        return r;
    }
    size_t r0 = std::min(a->first, b->first), r1 = std::max(a->first, b->first);
    size_t c0 = std::min(a->second, b->second), c1 = std::max(a->second, b->second);
    r.box = CellBox{r0, c0, r1 - r0 + 1, c1 - c0 + 1};
    return r;
}

void resolve_named(const py::object &helper, SheetRange &range) {
    py::object found = range.table ? helper.attr("table_range")(range.name)
                                   : helper.attr("name_range")(range.name, range.sheet);
    auto [sheet, ref] = qcore::unpack<2>(found);
    std::string why, refs = qcore::str(ref);
    auto inner = parse_range(refs, why);
    if (!inner || inner->named) value_error("'" + range.name + "' stands for '" + refs + "', not a range");
    range.sheet = qcore::str(sheet);
    range.box = inner->box;
    range.named = range.table = false;
}

std::string Cells::where(size_t r, size_t c) const {
    std::string q;
    for (char ch : sheet) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return "'" + q + "'!" + cell_name(box.row + r, cols.empty() ? box.col + c : cols[c]);
}

Workbooks::Book &Workbooks::book(const std::string &path) {
    auto it = books_.find(path);
    if (it != books_.end()) return it->second;
    Book b;
    std::string ext = lower_ext(path);
    if (ext == ".csv") {
        size_t slash = path.find_last_of('/');
        std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
        b.csv_name = base.substr(0, base.size() - 4);
        // the text as a model or data file's: a byte order mark honoured, Windows-1252 where it is not UTF-8
        std::string raw, why;
        if (!read_bounded(path, raw, why)) value_error(why);
        py::dict kw;
        kw["newline"] = "";
        py::object text = qcore::import("io").attr("StringIO")(qcore::to_pystr(decode_source(raw, path)), **kw);
        py::list rows(qcore::import("csv").attr("reader")(text));
        b.workbook = py::none();
        b.sheet_rows[b.csv_name] = rows;
    } else {
        b.workbook = qcore::import("python_calamine").attr("CalamineWorkbook").attr("from_path")(path);
    }
    return books_.emplace(path, std::move(b)).first->second;
}

py::list Workbooks::rows_of(Book &b, const std::string &path, std::string &sheet, size_t upto,
                            std::vector<CellBox> &merged) {
    if (qcore::is_none(b.workbook)) {
        if (!sheet.empty() && sheet != b.csv_name)
            value_error("a .csv file has one sheet, named '" + b.csv_name + "', not '" + sheet + "'");
        sheet = b.csv_name;
        return b.sheet_rows[sheet];
    }
    py::list names(b.workbook.attr("sheet_names"));
    if (sheet.empty()) {
        if (py::len(names) == 0) value_error("the workbook has no sheet");
        sheet = qcore::str(names[0]);
    } else if (PySequence_Contains(names.ptr(), qcore::to_pystr(sheet).ptr()) != 1) {
        std::string known;
        for (py::handle n : names) known += (known.empty() ? "'" : ", '") + qcore::str(n) + "'";
        value_error("the workbook has no sheet '" + sheet + "' (its sheets: " + known + ")");
    }
    (void)upto;
    auto it = b.sheet_rows.find(sheet);
    if (it == b.sheet_rows.end()) {
        // each sheet is read once, whole (python-calamine parses it whole in any case)
        py::object ws = b.workbook.attr("get_sheet_by_name")(sheet);
        py::dict kw;
        kw["skip_empty_area"] = false;
        py::list rows(ws.attr("to_python")(**kw));
        std::vector<CellBox> areas;
        py::object m = qcore::getattr_or(ws, "merged_cell_ranges", py::none());
        if (!qcore::is_none(m)) {
            for (py::handle area : py::list(m)) {
                auto [from, to] = qcore::unpack<2>(area);
                auto [r0, c0] = qcore::unpack<2>(from);
                auto [r1, c1] = qcore::unpack<2>(to);
                size_t a = r0.cast<size_t>(), c = c0.cast<size_t>();
                areas.push_back(CellBox{a, c, r1.cast<size_t>() - a + 1, c1.cast<size_t>() - c + 1});
            }
        }
        b.sheet_merged[sheet] = std::move(areas);
        it = b.sheet_rows.emplace(sheet, rows).first;
    }
    merged = b.sheet_merged[sheet];
    return it->second;
}

Cells Workbooks::read(const std::string &path, const SheetRange &given) {
    SheetRange range = given;
    Book *bp = nullptr;
    try {
        bp = &book(path);
    } catch (py::error_already_set &e) {
        if (!qcore::is_ordinary(e)) throw;
        value_error("cannot read the workbook '" + path + "': " + exception_text(e));
    }
    Book &b = *bp;
    std::string ext = lower_ext(path);
    bool xlsx = ext == ".xlsx" || ext == ".xlsm";
    if (range.named) {
        if (range.table && !xlsx)
            value_error("'" + range.name + "' is not a cell range; tables are read from .xlsx and .xlsm workbooks "
                        "only");
        if (!xlsx && ext != ".xls")
            value_error("'" + range.name + "' is not a cell range; defined names are read from .xlsx, .xlsm and "
                        ".xls workbooks only");
        try {
            resolve_named(helper(b, path), range);
        } catch (py::error_already_set &e) {
            if (!qcore::is_ordinary(e)) throw;
            if (e.matches(PyExc_ValueError)) value_error(exception_text(e));
            value_error("cannot read the names of the workbook '" + path + "': " + exception_text(e));
        }
    }
    Cells out;
    out.sheet = range.sheet;
    out.box = range.box;
    py::list rows;
    try {
        rows = rows_of(b, path, out.sheet, range.box.row + range.box.rows, out.merged);
    } catch (py::error_already_set &e) {
        if (!qcore::is_ordinary(e)) throw;
        value_error(exception_text(e));
    }
    out.rows = rows;
    if (xlsx) fill_formulas(b, path, out);
    return out;
}

Cells Workbooks::read_csv(const std::string &path, bool header, const std::vector<std::string> &fields) {
    Cells out;
    Book *bp = nullptr;
    try {
        bp = &book(path);
    } catch (py::error_already_set &e) {
        if (!qcore::is_ordinary(e)) throw;
        value_error("cannot read the file '" + path + "': " + exception_text(e));
    }
    out.sheet = bp->csv_name;
    out.rows = bp->sheet_rows[out.sheet];
    size_t n = static_cast<size_t>(py::len(out.rows)), width = 0;
    auto blank = [&](size_t r) {
        for (py::handle v : py::list(out.rows[r]))
            if (!qcore::str(v).empty()) return false;
        return true;
    };
    while (n > 0 && blank(n - 1)) --n;  // the blank lines at its end
    size_t first = header && n > 0 ? 1 : 0;
    for (size_t r = 0; r < n; ++r) width = std::max(width, static_cast<size_t>(py::len(py::list(out.rows[r]))));
    if (n <= first) value_error("the file '" + path + "' holds no data" + (header ? " below its header" : ""));
    out.box = CellBox{first, 0, n - first, width};
    if (header && !fields.empty()) {
        py::list head(out.rows[0]);
        std::vector<size_t> at;
        for (const std::string &f : fields) {
            for (size_t c = 0; c < static_cast<size_t>(py::len(head)); ++c) {
                std::string h = qcore::str(head[c]);
                size_t dot = h.find_last_of('.');
                if (h == f || (dot != std::string::npos && h.substr(dot + 1) == f)) {
                    at.push_back(c);
                    break;
                }
            }
        }
        bool permuted = at.size() == fields.size() && at.size() == width;
        for (size_t c = 0; permuted && c < at.size(); ++c)
            permuted = std::count(at.begin(), at.end(), at[c]) == 1;
        if (permuted) out.cols = at;
    }
    return out;
}

py::object &Workbooks::helper(Book &b, const std::string &path) {
    if (!b.helper) b.helper = qcore::import("quillon._workbook").attr("Workbook")(path);
    return b.helper;
}

// Only a box with an empty cell may hold a formula whose value the workbook did not store: the helper
// finds the sheet's formula cells then (openpyxl), and runs the engine only when one of them is in the box.
void Workbooks::fill_formulas(Book &b, const std::string &path, const Cells &cells) {
    bool empty = false;
    for (size_t r = 0; r < cells.box.rows && !empty; ++r)
        for (size_t c = 0; c < cells.box.cols && !empty; ++c) empty = cells.get(r, c) == Py_None;
    if (!empty) return;
    try {
        helper(b, path).attr("fill_formulas")(cells.sheet, cells.rows, cells.box.row, cells.box.col, cells.box.rows,
                                              cells.box.cols);
    } catch (py::error_already_set &e) {
        if (!qcore::is_ordinary(e)) throw;
        value_error("cannot read the formulas of the workbook '" + path + "': " + exception_text(e));
    }
}

PyObject *Cells::get(size_t r, size_t c) const {
    size_t at = box.row + r, col = cols.empty() ? box.col + c : cols[c];
    if (at >= static_cast<size_t>(PyList_GET_SIZE(rows.ptr()))) return Py_None;
    PyObject *line = PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(at));
    if (!PyList_Check(line) || col >= static_cast<size_t>(PyList_GET_SIZE(line))) return Py_None;
    PyObject *v = PyList_GET_ITEM(line, static_cast<Py_ssize_t>(col));
    // an empty cell reads as "" in calamine and in csv
    if (PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0) return Py_None;
    return v;
}

}  // namespace qc::sources
