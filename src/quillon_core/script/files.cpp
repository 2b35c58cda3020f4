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
        out = file_class(in, &policy);
        return true;
    }
    return false;
}

void ScriptFiles::save_open(js::Interp &in) {
    for (auto &f : outputs)
        if (f->open && !f->text.empty()) f->save(in);
}

}  // namespace qc::script
