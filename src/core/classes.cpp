// Plain Python classes (heap types made by `type()`) from tables of
// function objects.
#include "qcore.hpp"

namespace qcore {

// ---------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(std::string name, std::string module) : name_(std::move(name)), module_(std::move(module)) {}

ClassBuilder &ClassBuilder::base(py::object b) {
    bases_.push_back(std::move(b));
    return *this;
}

ClassBuilder &ClassBuilder::doc(std::string text) {
    doc_ = std::move(text);
    return *this;
}

ClassBuilder &ClassBuilder::method(std::string_view signature, Impl impl) {
    py::object f = make_function(signature, std::move(impl), module_, name_ + ".");
    ns_[f.attr("__name__")] = f;
    return *this;
}

ClassBuilder &ClassBuilder::staticmethod(std::string_view signature, Impl impl) {
    py::object f = make_function(signature, std::move(impl), module_, name_ + ".");
    py::object sm = py::reinterpret_steal<py::object>(check(PyStaticMethod_New(f.ptr())));
    ns_[f.attr("__name__")] = sm;
    return *this;
}

ClassBuilder &ClassBuilder::annotation(const std::string &name, const std::string &text) {
    annotations_[py::str(name)] = py::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::build() {
    py::dict ns;
    ns["__module__"] = py::str(module_);
    ns["__qualname__"] = py::str(name_);
    if (doc_) ns["__doc__"] = py::str(*doc_);
    if (!annotations_.empty()) ns["__annotations__"] = annotations_;
    for (auto item : ns_) ns[item.first] = item.second;
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name_), bases, ns);
}

}  // namespace qcore
