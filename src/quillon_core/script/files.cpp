// The script's files (files.hpp).
#include "script/files.hpp"

namespace qc::script {

bool ScriptFiles::make_class(js::Interp &in, const std::string &name, js::Value &out) {
    if (name == "IloOplOutputFile") {
        out = js::Value::obj(in.new_native(name, [this](js::Interp &in, const js::Value &, js::Args &a, bool) {
            auto f = std::make_shared<OutputFileObj>();
            f->policy = &policy;
            if (!a.empty() && !a[0].is_undef()) f->path = policy.place(in, in.to_string(a[0]), "the output file");
            f->append = a.size() > 1 && js::Interp::truthy(a[1]);
            outputs.push_back(f);
            return js::Value::obj(in.new_host(f));
        }));
        return true;
    }
    if (name == "IloOplInputFile") {
        out = js::Value::obj(in.new_native(name, [this](js::Interp &in, const js::Value &, js::Args &a, bool) {
            auto f = std::make_shared<InputFileObj>();
            f->policy = &policy;
            f->read = read;
            if (!a.empty() && !a[0].is_undef()) f->load(in, in.to_string(a[0]));
            return js::Value::obj(in.new_host(f));
        }));
        return true;
    }
    if (name == "IloOplFile") {
        out = js::Value::obj(in.new_native(name, [this](js::Interp &in, const js::Value &, js::Args &a, bool) {
            auto f = std::make_shared<FileObj>();
            f->name = a.empty() ? std::string() : in.to_string(a[0]);
            f->path = policy.place_read(in, f->name, "the file");
            return js::Value::obj(in.new_host(f));
        }));
        return true;
    }
    return false;
}

bool FileObj::get(js::Interp &, const js::Value &key, js::Value &out) {
    if (key.t != js::Value::Str) return false;
    std::error_code ec;
    if (key.s == "name") out = js::Value::str(name);
    else if (key.s == "exists") out = js::Value::boolean(std::filesystem::exists(path, ec));
    else if (key.s == "isDirectory") out = js::Value::boolean(std::filesystem::is_directory(path, ec));
    else return false;
    return true;
}

bool FileObj::call_method(js::Interp &in, const std::string &m, js::Args &, js::Value &out) {
    if (m == "getFirstFileName") {
        // the names of the folder's files, in the order of their names, read when the walk starts
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) in.fail("'getFirstFileName()' of '" + name + "', which is not a folder");
        names.clear();
        for (const auto &e : std::filesystem::directory_iterator(path, ec))
            if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        next = 0;
    } else if (m != "getNextFileName") {
        out = js::Value::undef();
        return m == "close" || m == "end";
    }
    out = next < names.size() ? js::Value::str(names[next++]) : js::Value::null();
    return true;
}

void ScriptFiles::save_open(js::Interp &in) {
    for (auto &f : outputs)
        if (f->open && !f->text.empty()) f->save(in);
}

}  // namespace qc::script
