"""Workbooks made by the tests: .xlsx/.xlsm with openpyxl, .xls with xlwt,
.ods and .csv written here from the cells (an .ods is a zip of XML parts)."""
import csv
import zipfile
from xml.sax.saxutils import escape


def write_xlsx(path, sheets, names=None, merged=None):
    """`sheets`: {sheet name: rows of values (None: empty)}; `names`: {defined
    name: "'Sheet'!$A$1:$B$2"}; `merged`: {sheet: ["A1:B1", ...]}."""
    import openpyxl
    from openpyxl.workbook.defined_name import DefinedName

    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for title, rows in sheets.items():
        ws = wb.create_sheet(title)
        for r, row in enumerate(rows, 1):
            for c, v in enumerate(row, 1):
                if v is not None:
                    ws.cell(row=r, column=c, value=v)
        for area in (merged or {}).get(title, []):
            ws.merge_cells(area)
    for name, ref in (names or {}).items():
        wb.defined_names[name] = DefinedName(name, attr_text=ref)
    wb.save(path)


def write_xls(path, sheets, names=None):
    """`names`: [(defined name, index of the sheet it is scoped to or None for the workbook's, sheet index
    of its area, first row, last row, first column, last column)], 0-based, or (name, scope, a whole number) for
    a name that stands for a constant; xlwt writes no defined names, so their link table
    records (SUPBOOK, EXTERNSHEET, NAME) are put where xlwt puts its own (it writes none without formulas)."""
    import struct

    import xlwt

    def record(rid, data):
        return struct.pack("<HH", rid, len(data)) + data

    class Named(xlwt.Workbook):
        def _Workbook__all_links_rec(self):
            n = len(sheets)
            links = record(0x01AE, struct.pack("<HBB", n, 1, 4))  # the workbook's own sheets
            links += record(0x0017, struct.pack("<H", n) + b"".join(struct.pack("<HHH", 0, k, k) for k in range(n)))
            for name, scope, *area in names:
                # tArea3d, absolute; a whole number alone (tInt) for a name that stands for a constant
                rpn = struct.pack("<BHHHHH", 0x3B, *area) if len(area) == 5 else struct.pack("<BH", 0x1E, *area)
                head = struct.pack("<HBBHHHBBBBB", 0, 0, len(name), len(rpn), 0,
                                   0 if scope is None else scope + 1, 0, 0, 0, 0, 0)
                links += record(0x0018, head + name.encode("latin-1") + rpn)
            return links

    wb = (Named if names else xlwt.Workbook)()
    for title, rows in sheets.items():
        ws = wb.add_sheet(title)
        for r, row in enumerate(rows):
            for c, v in enumerate(row):
                if v is not None:
                    ws.write(r, c, v)
    wb.save(str(path))


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([["" if v is None else v for v in row] for row in rows])


_MANIFEST = """<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">
 <manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>
 <manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
</manifest:manifest>"""


class Formula:
    """An .ods cell holding a formula and the value the workbook stored for it (openpyxl stores none)."""

    def __init__(self, formula, value):
        self.formula, self.value = formula, value


def _ods_cell(v):
    if v is None:
        return "<table:table-cell/>"
    if isinstance(v, Formula):
        return (f'<table:table-cell table:formula="{escape(v.formula)}" office:value-type="float" '
                f'office:value="{v.value!r}"><text:p>{v.value!r}</text:p></table:table-cell>')
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return f'<table:table-cell office:value-type="float" office:value="{v!r}"><text:p>{v!r}</text:p></table:table-cell>'
    return f'<table:table-cell office:value-type="string"><text:p>{escape(str(v))}</text:p></table:table-cell>'


def write_ods(path, sheets):
    tables = []
    for title, rows in sheets.items():
        body = "".join("<table:table-row>" + "".join(_ods_cell(v) for v in row) + "</table:table-row>"
                       for row in rows)
        tables.append(f'<table:table table:name="{escape(title)}">{body}</table:table>')
    content = ('<?xml version="1.0" encoding="UTF-8"?>'
               '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
               f'<office:body><office:spreadsheet>{"".join(tables)}</office:spreadsheet></office:body>'
               '</office:document-content>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("META-INF/manifest.xml", _MANIFEST, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)


def write_book(path, sheets):
    """By the file's extension; a .csv file takes the first sheet's rows."""
    ext = str(path).rsplit(".", 1)[-1].lower()
    if ext in ("xlsx", "xlsm"):
        write_xlsx(path, sheets)
    elif ext == "xls":
        write_xls(path, sheets)
    elif ext == "ods":
        write_ods(path, sheets)
    else:
        write_csv(path, next(iter(sheets.values())))
