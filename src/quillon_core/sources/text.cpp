// The text of OPL model and data files, whatever their encoding, and the files
// an `include` may read.
#include "sources/text.hpp"

#include <cctype>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "front.hpp"

namespace qc::sources {

namespace fs = std::filesystem;

namespace {

// The code point of each byte 0x80..0xFF in Windows-1252, taken from Python's
// own codec once; the five bytes it leaves undefined stand for the control
// characters of the same number, as Windows reads them.
const std::array<uint32_t, 128> &windows_1252() {
    static const std::array<uint32_t, 128> table = [] {
        std::array<uint32_t, 128> t{};
        for (int b = 0x80; b <= 0xFF; ++b) {
            char byte = static_cast<char>(b);
            PyObject *u = PyUnicode_Decode(&byte, 1, "cp1252", "strict");
            if (!u) {
                PyErr_Clear();
                t[b - 0x80] = static_cast<uint32_t>(b);
                continue;
            }
            t[b - 0x80] = PyUnicode_READ_CHAR(u, 0);
            Py_DECREF(u);
        }
        return t;
    }();
    return table;
}


bool valid_utf8(std::string_view s) {
    PyObject *u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!u) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(u);
    return true;
}

// UTF-16 text (byteorder -1 little, 1 big endian) as UTF-8; an odd length or
// a lone surrogate is a ValueError naming the file.
std::string from_utf16(std::string_view s, int byteorder, const std::string &name) {
    PyObject *u = PyUnicode_DecodeUTF16(s.data(), static_cast<Py_ssize_t>(s.size()), "strict", &byteorder);
    if (!u) {
        PyErr_Clear();
        qcore::raise(PyExc_ValueError, name + ": the file starts with a UTF-16 byte order mark but is not UTF-16 text");
    }
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(u, &n);
    std::string out = p ? std::string(p, static_cast<size_t>(n)) : std::string();
    Py_DECREF(u);
    if (!p) qcore::throw_current();
    return out;
}

}  // namespace

std::string decode_source(std::string_view raw, const std::string &name) {
    if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") return from_utf16(raw.substr(2), -1, name);
    else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") return from_utf16(raw.substr(2), 1, name);
    if (valid_utf8(raw)) return std::string(raw);
    const auto &table = windows_1252();
    std::string out;
    out.reserve(raw.size() + raw.size() / 8);
    for (unsigned char b : raw) {
        if (b < 0x80) out += static_cast<char>(b);
        else qcore::append_utf8(out, table[b - 0x80]);
    }
    warn(name + ": not UTF-8 text; read as Windows-1252");
    return out;
}

bool IncludePolicy::allows(const fs::path &path) const {
    if (roots.empty()) return true;
    // made absolute first: a relative path whose first part does not exist stays relative otherwise
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    for (const fs::path &root : roots) {
        auto r = root.begin(), c = canonical.begin();
        for (; r != root.end() && c != canonical.end() && *r == *c; ++r, ++c) {
        }
        // an empty last part is a trailing separator of the root
        if (r == root.end() || (std::next(r) == root.end() && r->empty())) return true;
    }
    return false;
}

std::string IncludePolicy::shown() const {
    std::string out;
    for (const fs::path &r : roots) out += (out.empty() ? "" : ", ") + r.string();
    return out;
}

IncludePolicy include_policy(const std::string &model_name, const std::vector<std::string> &data_names,
                             const std::vector<std::string> &extra) {
    IncludePolicy p;
    auto add = [&](const fs::path &folder) {
        std::error_code ec;
        fs::path c = fs::weakly_canonical(fs::absolute(folder.empty() ? fs::path(".") : folder, ec), ec);
        if (ec) return;
        for (const fs::path &r : p.roots)
            if (r == c) return;
        p.roots.push_back(c);
    };
    for (const std::string &e : extra) {
        if (e == "-") {
            p.none = true;
            return p;
        }
    }
    for (const std::string &e : extra)
        if (e == "*") return IncludePolicy{};
    auto named = [](const std::string &n) { return !n.empty() && n.front() != '<'; };
    if (named(model_name)) add(fs::path(model_name).parent_path());
    for (const std::string &d : data_names)
        if (named(d)) add(fs::path(d).parent_path());
    for (const std::string &e : extra) add(fs::path(e));
    return p;
}

std::optional<fs::path> other_case(const fs::path &target) {
    std::error_code ec;
    if (fs::exists(target, ec) || target.filename().empty()) return std::nullopt;
    auto lower = [](std::string t) {
        for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    const std::string want = lower(target.filename().string());
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::optional<fs::path> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (lower(it->path().filename().string()) != want) continue;
        if (found) return std::nullopt;  // two of them: neither is the one meant
        found = target.parent_path() / it->path().filename();
    }
    if (ec) return std::nullopt;
    return found;
}

std::string other_case_read(const std::string &written, const fs::path &found) {
    return "'" + written + "' is not there; '" + found.filename().string() + "' is read instead, the one file of its "
           "folder whose name differs from it only in case";
}

bool read_bounded(const fs::path &target, std::string &out, std::string &why) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        why = "no such file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return false;
    }
    std::ifstream in(target, std::ios::binary);
    if (!in) {
        why = "it cannot be opened";
        return false;
    }
    char buf[1 << 16];
    while (in) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<size_t>(in.gcount()));
        if (out.size() > kMaxSourceBytes) {
            why = "more than " + std::to_string(kMaxSourceBytes >> 20) + " MiB";
            return false;
        }
    }
    if (in.bad()) {
        why = "a read error";
        return false;
    }
    return true;
}

}  // namespace qc::sources
