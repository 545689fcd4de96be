#pragma once
// Classes made from declarations: one builder per class form adds the
// attributes, the methods of the form and the protocol slots, makes the
// type, and records what the typing stub says of the class.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "binding/declare.h"
#include "binding/entries.h"

namespace yorvnativeclient::binding {

// ---- What the stub says ----

struct ParamInfo {
  std::string name;
  std::string stub_type;
  // The default as the text signature shows it and as a Python literal;
  // empty for a required parameter.
  std::string shown;
  std::string literal;
};

struct ClassInfo {
  std::string name;
  std::string doc;
  // Stub lines of the class body, in order.
  std::vector<std::string> lines;
};

// The classes made so far, in the order they were made.
std::vector<ClassInfo>& stub_classes();

// The stub of the classes made so far.
std::string render_stub_classes();

namespace impl {

std::string literal_text(const std::string& value);
inline std::string literal_text(bool value) {
  return value ? "True" : "False";
}
inline std::string literal_text(std::int64_t value) {
  return std::to_string(value);
}
inline std::string literal_text(std::uint64_t value) {
  return std::to_string(value);
}
template <class T>
std::string literal_text(const T&) {
  return "...";
}
template <class T>
std::string literal_text(const std::optional<T>& value) {
  return value ? literal_text(*value) : "None";
}

template <class T>
ParamInfo param_info(const Param<T>& parameter) {
  ParamInfo info{parameter.name, stub_type<T>(), {}, {}};
  if (parameter.fallback) {
    info.literal = literal_text(*parameter.fallback);
    if (parameter.shown != nullptr) {
      info.shown = parameter.shown;
    } else if constexpr (std::is_same_v<T, std::string>) {
      info.shown = "...";
    } else {
      info.shown = info.literal;
    }
  }
  return info;
}

template <class... T>
std::vector<ParamInfo> param_infos(const std::tuple<Param<T>...>& parameters) {
  return std::apply([](const auto&... each) { return std::vector<ParamInfo>{param_info(each)...}; },
                    parameters);
}

// "(a, b=1)" with `first` ("$self", or nothing) in front.
std::string text_signature(const std::vector<ParamInfo>& parameters, const char* first);
// "def name(self, a: str, b: int = 1) -> R: ..."
std::string stub_def(const std::string& name, const std::vector<ParamInfo>& parameters,
                     const std::string& result, const char* first = "self");
// The result type of `declared` ("%" standing for the form's prefix),
// awaited in the asynchronous form.
std::string stub_result(const char* declared, Form form, bool awaitable);

// The object `Member` belongs to, within the payload `state`.
template <class Owner, class State>
const Owner& owner_of(const State& state) {
  if constexpr (std::is_same_v<Owner, State>) {
    return state;
  } else if constexpr (requires { state.fields; }) {
    return state.fields;
  } else {
    return state.options;
  }
}

template <class M>
struct MemberTraits;
template <class Owner, class T>
struct MemberTraits<T Owner::*> {
  using OwnerType = Owner;
  using Type = T;
};

template <class State, auto Member>
PyObject* get_member(PyObject* self, void*) {
  using Traits = MemberTraits<decltype(Member)>;
  const auto& owner = owner_of<typename Traits::OwnerType>(payload<State>(self));
  return guarded([&] { return Expose<typename Traits::Type>::make(owner.*Member); });
}

}  // namespace impl

template <class State>
class ClassBuilder {
 public:
  // `name`: the class name without the module; `doc`: its doc text, or null.
  ClassBuilder(const char* name, Form form, const char* doc = nullptr) : form_(form) {
    info_.name = name;
    if (doc != nullptr) info_.doc = doc;
  }

  Form form() const noexcept { return form_; }
  const std::string& name() const noexcept { return info_.name; }
  const char* prefix() const noexcept { return form_ == Form::async ? "Async" : ""; }

  template <auto Member>
  ClassBuilder& attribute(const char* name) {
    using T = typename impl::MemberTraits<decltype(Member)>::Type;
    getset_.push_back({name, &impl::get_member<State, Member>, nullptr, nullptr, nullptr});
    info_.lines.push_back("@property");
    info_.lines.push_back("def " + std::string(name) + "(self) -> " + std::string(Expose<T>::stub) +
                          ": ...");
    return *this;
  }

  // A declared method in this builder's form.
  template <const auto& M>
  ClassBuilder& method() {
    const std::vector<ParamInfo> parameters = impl::param_infos(M.parameters);
    const bool async = form_ == Form::async;
    std::string doc = std::string(M.name) + impl::text_signature(parameters, "$self") + "\n--\n\n" +
                      (async ? M.doc : "");
    PyCFunction function = nullptr;
    int flags = 0;
    if constexpr (std::decay_t<decltype(M)>::arity == 0) {
      function = async ? &async_noargs<M> : &sync_noargs<M>;
      flags = METH_NOARGS;
    } else {
      function = reinterpret_cast<PyCFunction>(
          reinterpret_cast<void (*)()>(async ? &async_entry<M> : &sync_entry<M>));
      flags = METH_FASTCALL | METH_KEYWORDS;
    }
    add_method(M.name, function, flags, std::move(doc));
    info_.lines.push_back(
        impl::stub_def(M.name, parameters, impl::stub_result(M.result, form_, async)));
    return *this;
  }

  // A method that answers at once, the same in both forms.
  template <const Immediate& I>
  ClassBuilder& immediate() {
    std::string doc = std::string(I.name) + "($self)\n--\n\n" + (form_ == Form::async ? I.doc : "");
    add_method(I.name, &immediate_entry<I>, METH_NOARGS, std::move(doc));
    info_.lines.push_back(impl::stub_def(I.name, {}, impl::stub_result(I.result, form_, false)));
    return *this;
  }

  // A method of the interpreter's table as it stands, with its stub line.
  ClassBuilder& raw_method(PyMethodDef def, std::string stub_line) {
    methods_.push_back(def);
    info_.lines.push_back(std::move(stub_line));
    return *this;
  }

  ClassBuilder& slot(int id, void* function, std::string stub_line = {}) {
    slots_.push_back({id, function});
    if (!stub_line.empty()) info_.lines.push_back(std::move(stub_line));
    return *this;
  }

  // The constructor's stub (the type's own text signature comes from its doc).
  ClassBuilder& constructor_stub(const std::vector<ParamInfo>& parameters) {
    info_.lines.insert(info_.lines.begin(),
                       impl::stub_def("__new__", parameters, info_.name, "cls"));
    return *this;
  }

  // Makes the type; `tp_new` null: not constructible from Python. `doc`
  // overrides the class doc given to the constructor (with a signature).
  PyTypeObject* build(newfunc tp_new = nullptr, const std::string* doc = nullptr) {
    getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>(std::move(getset_));
    auto* methods = new std::vector<PyMethodDef>(std::move(methods_));
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new != nullptr ? tp_new : no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<State>)},
        {Py_tp_getset, getset->data()},
        {Py_tp_methods, methods->data()},
    };
    const std::string* type_doc = doc;
    if (type_doc == nullptr && !info_.doc.empty()) type_doc = new std::string(info_.doc);
    if (type_doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(type_doc->c_str())});
    slots.insert(slots.end(), slots_.begin(), slots_.end());
    slots.push_back({0, nullptr});
    const std::string qualified = "yorvnativeclient." + info_.name;
    PyTypeObject* type = make_type(qualified.c_str(), sizeof(Box<State>), slots.data());
    if (type != nullptr) stub_classes().push_back(std::move(info_));
    return type;
  }

 private:
  template <const Immediate& I>
  static PyObject* immediate_entry(PyObject* self, PyObject*) {
    return guarded([&] { return I.body(self); });
  }

  void add_method(const char* name, PyCFunction function, int flags, std::string doc) {
    // Method tables and their docs live as long as the type.
    auto* kept = new std::string(std::move(doc));
    methods_.push_back({name, function, flags, kept->c_str()});
  }

  Form form_;
  ClassInfo info_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyType_Slot> slots_;
};

}  // namespace yorvnativeclient::binding
