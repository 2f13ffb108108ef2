#include "python/boundary.h"

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/wire.h"
#include "ffi/value_codec.h"
#include "python/errors.h"

namespace velmor::python {

namespace {

std::atomic<const BoundaryClasses*> loaded_classes{nullptr};

constexpr std::string_view kReservedTags[] = {"inst", "uuid", "eid", "bytes"};
constexpr int64_t kMillisPerSecond = 1000;

PyObject* attr(PyObject* module, const char* name) { return PyObject_GetAttrString(module, name); }

// Loads the twelve references in their order; nullptr with the failure set.
const BoundaryClasses* load_classes() {
  PyRef values = PyRef::steal(PyImport_ImportModule("velmor.values"));
  if (!values) return nullptr;
  PyRef datetime_mod = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!datetime_mod) return nullptr;
  PyRef api = PyRef::steal(PyImport_ImportModule("velmor._api"));
  if (!api) return nullptr;
  PyRef refs[12];
  const char* value_names[] = {"Keyword", "Symbol", "EntityId", "EdnList", "Tagged"};
  for (int i = 0; i < 5; ++i) {
    refs[i] = PyRef::steal(attr(values.get(), value_names[i]));
    if (!refs[i]) return nullptr;
  }
  refs[5] = PyRef::steal(attr(datetime_mod.get(), "datetime"));
  if (!refs[5]) return nullptr;
  PyRef timezone = PyRef::steal(attr(datetime_mod.get(), "timezone"));
  if (!timezone) return nullptr;
  refs[6] = PyRef::steal(attr(timezone.get(), "utc"));
  if (!refs[6]) return nullptr;
  PyRef uuid_mod = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!uuid_mod) return nullptr;
  refs[7] = PyRef::steal(attr(uuid_mod.get(), "UUID"));
  if (!refs[7]) return nullptr;
  const char* api_names[] = {"_unix_millis", "_TxReportData", "Datom", "DbStats"};
  for (int i = 0; i < 4; ++i) {
    refs[8 + i] = PyRef::steal(attr(api.get(), api_names[i]));
    if (!refs[8 + i]) return nullptr;
  }
  auto* record = new BoundaryClasses{refs[0].release(), refs[1].release(), refs[2].release(),  refs[3].release(),
                                     refs[4].release(), refs[5].release(), refs[6].release(),  refs[7].release(),
                                     refs[8].release(), refs[9].release(), refs[10].release(), refs[11].release()};
  const BoundaryClasses* expected = nullptr;
  if (!loaded_classes.compare_exchange_strong(expected, record)) {
    // Another thread published first (the import released the lock
    // meanwhile); keep theirs.
    PyObject** fields = reinterpret_cast<PyObject**>(record);
    for (int i = 0; i < 12; ++i) Py_DECREF(fields[i]);
    delete record;
    return expected;
  }
  return record;
}

// Builds instances of one of the frozen, slotted dataclasses of
// velmor._api the way their generated __init__ does: the class allocates
// the object, then each field is stored through its slot descriptor, in
// field order. Doing it here skips the Python-level __init__ and its
// object.__setattr__ calls. Set up once per class with the lock held; a
// class that is not laid out that way (fields, slots, no __post_init__,
// object's __new__) is called instead.
struct RecordMaker {
  static constexpr int kMaxFields = 5;
  bool prepared = false;  // read and written with the lock held
  bool direct = false;
  allocfunc alloc = nullptr;
  PyObject* slots[kMaxFields] = {};
  descrsetfunc store[kMaxFields] = {};
};

// Whether `cls` has exactly the `fields`, each stored in a slot, and is
// built by object.__new__ without a __post_init__ (unless `checks_hold`:
// the value classes check their fields' types there, which what the
// conversion stores always passes). Fills `maker` if so.
bool fill_record_maker(RecordMaker& maker, PyObject* cls, std::span<const char* const> fields, bool checks_hold) {
  if (!PyType_Check(cls) || fields.size() > RecordMaker::kMaxFields) return false;
  PyRef match = PyRef::steal(PyObject_GetAttrString(cls, "__match_args__"));
  if (!match || !PyTuple_Check(match.get()) || PyTuple_Size(match.get()) != static_cast<Py_ssize_t>(fields.size())) {
    return false;
  }
  if (!checks_hold && PyObject_HasAttrString(cls, "__post_init__")) return false;
  PyRef own_new = PyRef::steal(PyObject_GetAttrString(cls, "__new__"));
  PyRef object_new = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__new__"));
  if (!own_new || !object_new || own_new.get() != object_new.get()) return false;
  PyObject* member_type = nullptr;
  for (size_t i = 0; i < fields.size(); ++i) {
    PyObject* name = PyTuple_GetItem(match.get(), static_cast<Py_ssize_t>(i));
    if (!name || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, fields[i]) != 0) return false;
    PyRef slot = PyRef::steal(PyObject_GetAttr(cls, name));
    if (!slot) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(slot.get()));
    if (!member_type) {
      PyRef type_name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
      if (!type_name || !PyUnicode_Check(type_name.get()) ||
          PyUnicode_CompareWithASCIIString(type_name.get(), "member_descriptor") != 0) {
        return false;
      }
      member_type = type;
    } else if (type != member_type) {
      return false;
    }
    auto store = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(slot.get()), Py_tp_descr_set));
    if (!store) return false;
    maker.store[i] = store;
    maker.slots[i] = slot.release();  // kept for the life of the process, like the class
  }
  maker.alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls), Py_tp_alloc));
  return maker.alloc != nullptr;
}

// A new instance of `cls` from `values` (one per field, in order).
PyRef make_record(RecordMaker& maker, PyObject* cls, std::span<const char* const> fields, PyObject* const* values,
                  bool checks_hold = false) {
  if (!maker.prepared) {
    maker.prepared = true;
    maker.direct = fill_record_maker(maker, cls, fields, checks_hold);
    if (!maker.direct) {
      PyErr_Clear();
      for (PyObject*& slot : maker.slots) Py_CLEAR(slot);
    }
  }
  if (!maker.direct) {
    PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!args) return {};
    for (size_t i = 0; i < fields.size(); ++i) {
      Py_INCREF(values[i]);
      PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), values[i]);
    }
    return PyRef::steal(PyObject_Call(cls, args.get(), nullptr));
  }
  PyRef object = PyRef::steal(maker.alloc(reinterpret_cast<PyTypeObject*>(cls), 0));
  if (!object) return {};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (maker.store[i](maker.slots[i], object.get(), values[i]) < 0) return {};
  }
  return object;
}

constexpr const char* kDatomFields[] = {"e", "a", "v", "tx", "added"};
constexpr const char* kDbStatsFields[] = {"basis_t", "datom_count", "entity_count", "attribute_count"};
constexpr const char* kTxReportFields[] = {"basis_before", "basis_t", "tx_instant", "tempids", "db_after"};
constexpr const char* kValueFields[] = {"value"};
constexpr const char* kTaggedFields[] = {"tag", "value"};
RecordMaker datom_maker;
RecordMaker db_stats_maker;
RecordMaker tx_report_maker;
RecordMaker keyword_maker;
RecordMaker symbol_maker;
RecordMaker entity_id_maker;
RecordMaker tagged_maker;

PyRef str_of(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// UTF-8 text of a str object; nullopt with the error set.
std::optional<std::string_view> utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return std::nullopt;
  return std::string_view(p, static_cast<size_t>(n));
}

void type_mismatch(const char* expected, PyObject* got) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__qualname__"));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "expected %s, got %U", expected, name.get());
}

// An attribute name the conversion reads, as an interned str made once
// (with the lock held): a lookup by C string makes and hashes a new str
// every time.
struct AttrName {
  const char* text;
  PyObject* object = nullptr;  // kept for the life of the process
};
AttrName value_name{"value"};
AttrName items_name{"items"};
AttrName hex_name{"hex"};
AttrName tag_name{"tag"};

PyRef get_attr(PyObject* object, AttrName& name) {
  if (!name.object) name.object = PyUnicode_InternFromString(name.text);
  if (!name.object) return {};
  return PyRef::steal(PyObject_GetAttr(object, name.object));
}

// The attribute as a str's text; TypeError when it is not a str.
std::optional<std::string> str_attr(PyObject* object, AttrName& name) {
  PyRef value = get_attr(object, name);
  if (!value) return std::nullopt;
  if (!PyUnicode_Check(value.get())) {
    type_mismatch("str", value.get());
    return std::nullopt;
  }
  auto text = utf8_of(value.get());
  if (!text) return std::nullopt;
  return std::string(*text);
}

// 1: isinstance, 0: not, -1: the check raised.
int is_instance(PyObject* object, PyObject* cls) { return PyObject_IsInstance(object, cls); }

enum class IntTest { Long, NotLong, Error };

// Test 3 of the conversion order: an int, or an object with __index__,
// within the signed 64-bit range. Only the overflow and type errors this
// test expects are cleared; anything else raised by user code (a
// KeyboardInterrupt from __index__, say) propagates.
IntTest as_long(PyObject* object, int64_t& out) {
  PyRef index;
  PyObject* number = object;
  if (!PyLong_Check(object)) {
    if (!PyType_GetSlot(Py_TYPE(object), Py_nb_index)) return IntTest::NotLong;
    index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
      if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return IntTest::NotLong;
      }
      return IntTest::Error;
    }
    number = index.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0) return IntTest::NotLong;
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return IntTest::NotLong;
    }
    return IntTest::Error;
  }
  out = v;
  return IntTest::Long;
}

// The value classes in the order the conversion tests them.
enum class BoundaryClass { Keyword, Symbol, EntityId, EdnList, Tagged, Datetime, Uuid, None };
constexpr int kBoundaryClassCount = static_cast<int>(BoundaryClass::None);

PyObject* class_object(BoundaryClass c, const BoundaryClasses& classes) {
  switch (c) {
    case BoundaryClass::Keyword: return classes.keyword;
    case BoundaryClass::Symbol: return classes.symbol;
    case BoundaryClass::EntityId: return classes.entity_id;
    case BoundaryClass::EdnList: return classes.edn_list;
    case BoundaryClass::Tagged: return classes.tagged;
    case BoundaryClass::Datetime: return classes.datetime;
    case BoundaryClass::Uuid: return classes.uuid;
    case BoundaryClass::None: break;
  }
  return nullptr;
}

// The class `type` is exactly, if it is one of them. Such an object is an
// instance of that class and, none of them deriving from another, of no
// other one.
BoundaryClass exact_class(PyTypeObject* type, const BoundaryClasses& classes) {
  for (int c = 0; c < kBoundaryClassCount; ++c) {
    if (reinterpret_cast<PyObject*>(type) == class_object(static_cast<BoundaryClass>(c), classes))
      return static_cast<BoundaryClass>(c);
  }
  return BoundaryClass::None;
}

class FromPython {
 public:
  std::optional<Edn> convert(PyObject* object) {
    if (depth_ >= kMaxEdnDepth) {
      PyErr_Format(PyExc_ValueError, "value nests deeper than %d levels", kMaxEdnDepth);
      return std::nullopt;
    }
    ++depth_;
    std::optional<Edn> result = convert_at_depth(object);
    --depth_;
    return result;
  }

 private:
  std::optional<Edn> convert_at_depth(PyObject* object) {
    if (object == Py_None) return Edn::nil();
    if (object == Py_True || object == Py_False) return Edn::boolean(object == Py_True);
    int64_t n = 0;
    switch (as_long(object, n)) {
      case IntTest::Long: return Edn::long_(n);
      case IntTest::Error: return std::nullopt;
      case IntTest::NotLong: break;
    }
    if (PyFloat_Check(object)) {
      double d = PyFloat_AsDouble(object);
      if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
      return Edn::double_(d);
    }
    if (PyUnicode_Check(object)) {
      auto text = utf8_of(object);
      if (!text) return std::nullopt;
      return Edn::str(*text);
    }
    if (PyBytes_Check(object)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
      std::string hex_text = hex::encode({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)});
      return Edn::tagged("bytes", Edn::str(hex_text));
    }
    const BoundaryClasses* classes = boundary_classes();
    if (!classes) return std::nullopt;
    // A failed isinstance test looks the object's __class__ up by name, so
    // running all seven for every list or dict of a large value costs more
    // than converting it. An object whose type is exactly one of the
    // built-in containers or one of the classes below can match no earlier
    // test, so it goes straight to its own.
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyList_Type) return list(object);
    if (type == &PyDict_Type) return map(object);
    if (type == &PyTuple_Type) return tuple(object);
    BoundaryClass match = exact_class(type, *classes);
    for (int c = 0; match == BoundaryClass::None && c < kBoundaryClassCount; ++c) {
      const int r = is_instance(object, class_object(static_cast<BoundaryClass>(c), *classes));
      if (r < 0) return std::nullopt;
      if (r > 0) match = static_cast<BoundaryClass>(c);
    }
    switch (match) {
      case BoundaryClass::Keyword: {
        auto text = str_attr(object, value_name);
        if (!text) return std::nullopt;
        return Edn::keyword(Keyword::parse(*text));
      }
      case BoundaryClass::Symbol: {
        auto text = str_attr(object, value_name);
        if (!text) return std::nullopt;
        return Edn::symbol(*text);
      }
      case BoundaryClass::EntityId:
        return entity_id(object);
      case BoundaryClass::EdnList: {
        PyRef items = get_attr(object, items_name);
        if (!items) return std::nullopt;
        auto elements = iterate(items.get());
        if (!elements) return std::nullopt;
        return Edn::list(std::move(*elements));
      }
      case BoundaryClass::Tagged:
        return tagged(object);
      case BoundaryClass::Datetime: {
        PyRef ms = PyRef::steal(PyObject_CallFunctionObjArgs(classes->unix_millis, object, nullptr));
        if (!ms) return std::nullopt;
        long long v = PyLong_AsLongLong(ms.get());
        if (v == -1 && PyErr_Occurred()) return std::nullopt;
        return Edn::tagged("inst", Edn::long_(v));
      }
      case BoundaryClass::Uuid: {
        auto text = str_attr(object, hex_name);
        if (!text) return std::nullopt;
        return Edn::tagged("uuid", Edn::str(*text));
      }
      case BoundaryClass::None:
        break;
    }
    if (PyDict_Check(object)) return map(object);
    if (PyList_Check(object)) return list(object);
    if (PyTuple_Check(object)) return tuple(object);
    if (PySet_Check(object) || PyFrozenSet_Check(object)) {
      auto elements = iterate(object);
      if (!elements) return std::nullopt;
      return Edn::set(std::move(*elements));
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
    if (!name) return std::nullopt;
    PyErr_Format(PyExc_TypeError, "unsupported Velmor boundary value: %U", name.get());
    return std::nullopt;
  }

  std::optional<Edn> entity_id(PyObject* object) {
    PyRef value = get_attr(object, value_name);
    if (!value) return std::nullopt;
    if (!PyLong_Check(value.get())) {
      type_mismatch("int", value.get());
      return std::nullopt;
    }
    unsigned long long id = PyLong_AsUnsignedLongLong(value.get());
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    if (id > static_cast<unsigned long long>(INT64_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "entity id exceeds the boundary range");
      return std::nullopt;
    }
    return Edn::tagged("eid", Edn::long_(static_cast<int64_t>(id)));
  }

  std::optional<Edn> tagged(PyObject* object) {
    auto tag = str_attr(object, tag_name);
    if (!tag) return std::nullopt;
    for (std::string_view reserved : kReservedTags) {
      if (*tag == reserved) {
        std::string quoted = "\"";
        edn_escape_string(*tag, quoted);
        quoted += '"';
        PyErr_Format(PyExc_ValueError, "tag %s is reserved for a dedicated Velmor boundary type", quoted.c_str());
        return std::nullopt;
      }
    }
    PyRef value = get_attr(object, value_name);
    if (!value) return std::nullopt;
    auto inner = convert(value.get());
    if (!inner) return std::nullopt;
    return Edn::tagged(*tag, std::move(*inner));
  }

  // Elements of any iterable, in iteration order.
  std::optional<std::vector<Edn>> iterate(PyObject* iterable) {
    PyRef it = PyRef::steal(PyObject_GetIter(iterable));
    if (!it) return std::nullopt;
    std::vector<Edn> out;
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      auto e = convert(item.get());
      if (!e) return std::nullopt;
      out.push_back(std::move(*e));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return out;
  }

  std::optional<Edn> tuple(PyObject* object) {
    auto elements = iterate(object);
    if (!elements) return std::nullopt;
    return Edn::vector(std::move(*elements));
  }

  // A list may change while its elements are converted (an element's
  // __index__ can mutate it): every element is held by a strong reference
  // of its own while it is converted, and the length is read anew each time.
  std::optional<Edn> list(PyObject* object) {
    std::vector<Edn> out;
    out.reserve(static_cast<size_t>(PyList_Size(object)));
    for (Py_ssize_t i = 0; i < PyList_Size(object); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(object, i));
      if (!item) return std::nullopt;
      auto e = convert(item.get());
      if (!e) return std::nullopt;
      out.push_back(std::move(*e));
    }
    return Edn::vector(std::move(out));
  }

  // The entries are taken out first, each key and value held by a strong
  // reference, so Python code run by the conversion (an __index__, a class
  // check) cannot free them under us; a dict that changes meanwhile is
  // reported as changed.
  std::optional<Edn> map(PyObject* dict) {
    std::vector<std::pair<PyRef, PyRef>> entries;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
    Py_ssize_t size = PyDict_Size(dict);
    std::vector<EdnPair> pairs;
    pairs.reserve(entries.size());
    for (auto& [k, v] : entries) {
      auto ek = convert(k.get());
      if (!ek) return std::nullopt;
      auto ev = convert(v.get());
      if (!ev) return std::nullopt;
      if (PyDict_Size(dict) != size) throw InternalFailure("dictionary changed size during iteration");
      pairs.emplace_back(std::move(*ek), std::move(*ev));
    }
    pos = 0;
    size_t i = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (i >= entries.size() || entries[i].first.get() != key) {
        throw InternalFailure("dictionary keys changed during iteration");
      }
      ++i;
    }
    return Edn::map(std::move(pairs));
  }

  int depth_ = 0;
};

class ToPython {
 public:
  explicit ToPython(const BoundaryClasses* classes) : classes_(classes) {}

  // The object of the one wire value at the decoder's position: what
  // decoding it and converting the decoded value gives, in the same order,
  // without building the value in between. A wire fault is left in
  // `wire_error`, and null is returned with no exception set.
  PyRef from_wire(wire::Decoder& dec) {
    auto tag = dec.read_byte();
    if (!tag) return wire_fault(tag.error());
    return from_wire_after(dec, *tag);
  }

  std::optional<WireError> wire_error;

 private:
  PyRef wire_fault(WireError e) {
    wire_error = std::move(e);
    return {};
  }

  // The value whose tag byte was just read.
  PyRef from_wire_after(wire::Decoder& dec, uint8_t tag) {
    switch (tag) {
      case wire::kTagNil: return PyRef::borrow(Py_None);
      case wire::kTagBool: {
        auto b = dec.read_byte();
        if (!b) return wire_fault(b.error());
        return PyRef::borrow(*b != 0 ? Py_True : Py_False);
      }
      case wire::kTagLong: {
        auto u = dec.read_varint();
        if (!u) return wire_fault(u.error());
        return PyRef::steal(PyLong_FromLongLong(varint::unzigzag(*u)));
      }
      case wire::kTagDouble: {
        auto b = dec.read_bytes(8);
        if (!b) return wire_fault(b.error());
        return PyRef::steal(PyFloat_FromDouble(wire::load_f64(b->data())));
      }
      case wire::kTagStr:
      case wire::kTagSymbol: {
        auto entry = dec.read_string_entry();
        if (!entry) return wire_fault(entry.error());
        std::string_view text = dec.text(*entry).view();
        return tag == wire::kTagStr ? str_of(text) : symbol(text);
      }
      case wire::kTagKeyword: {
        auto entry = dec.read_string_entry();
        if (!entry) return wire_fault(entry.error());
        return keyword(dec.keyword(*entry).get());
      }
      case wire::kTagVector:
      case wire::kTagList:
      case wire::kTagSet:
      case wire::kTagMap:
      case wire::kTagTagged: {
        // The decoder's bound on nesting, checked where it checks it.
        if (wire_depth_ >= kMaxEdnDepth) return wire_fault(WireError::out_of_range());
        ++wire_depth_;
        PyRef out = nested_from_wire(dec, tag);
        --wire_depth_;
        return out;
      }
      default: return wire_fault(WireError{WireError::Code::UnknownTag, tag});
    }
  }

  PyRef nested_from_wire(wire::Decoder& dec, uint8_t tag) {
    if (tag == wire::kTagTagged) {
      auto entry = dec.read_string_entry();
      if (!entry) return wire_fault(entry.error());
      const std::string_view name = dec.text(*entry).view();
      auto payload_tag = dec.read_byte();
      if (!payload_tag) return wire_fault(payload_tag.error());
      // A long or string payload may make a reserved tag's object.
      std::optional<int64_t> n;
      std::string_view text;
      if (*payload_tag == wire::kTagLong) {
        auto u = dec.read_varint();
        if (!u) return wire_fault(u.error());
        n = varint::unzigzag(*u);
        if (std::optional<PyRef> r = reserved_long(name, *n)) return std::move(*r);
      } else if (*payload_tag == wire::kTagStr) {
        auto text_entry = dec.read_string_entry();
        if (!text_entry) return wire_fault(text_entry.error());
        text = dec.text(*text_entry).view();
        if (std::optional<PyRef> r = reserved_text(name, text)) return std::move(*r);
      }
      if (!need_classes()) return {};
      PyRef t = str_of(name);
      if (!t) return {};
      PyRef inner = n                                ? PyRef::steal(PyLong_FromLongLong(*n))
                    : *payload_tag == wire::kTagStr ? str_of(text)
                                                    : from_wire_after(dec, *payload_tag);
      if (!inner) return {};
      return generic_tagged(t, inner);
    }
    auto count = dec.read_varint();
    if (!count) return wire_fault(count.error());
    if (tag == wire::kTagMap) {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (uint64_t i = 0; i < *count; ++i) {
        PyRef k = from_wire(dec);
        if (!k) return {};
        PyRef v = from_wire(dec);
        if (!v) return {};
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
      }
      return dict;
    }
    PyRef items = list_from_wire(dec, *count);
    if (!items) return {};
    if (tag == wire::kTagVector) return items;
    if (tag == wire::kTagSet) return PyRef::steal(PyFrozenSet_New(items.get()));
    if (!need_classes()) return {};
    return edn_list(items);
  }

  // `count` values as a list. Every value takes at least its tag byte, so a
  // count beyond the bytes left fails on the way; its list grows as it reads.
  PyRef list_from_wire(wire::Decoder& dec, uint64_t count) {
    const bool sized = count <= dec.remaining();
    PyRef list = PyRef::steal(PyList_New(sized ? static_cast<Py_ssize_t>(count) : 0));
    if (!list) return {};
    for (uint64_t i = 0; i < count; ++i) {
      PyRef e = from_wire(dec);
      if (!e) return {};
      if (sized) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), e.release());  // steals
      } else if (PyList_Append(list.get(), e.get()) < 0) {
        return {};
      }
    }
    return list;
  }

  bool need_classes() {
    if (!classes_) classes_ = boundary_classes();
    return classes_ != nullptr;
  }

  PyRef edn_list(const PyRef& items) {
    return PyRef::steal(PyObject_CallFunctionObjArgs(classes_->edn_list, items.get(), nullptr));
  }

  PyRef keyword(const Keyword* shared) {
    if (!need_classes()) return {};
    // The decoder makes one Keyword per distinct text, so its address names
    // the keyword.
    if (auto it = keywords_.find(shared); it != keywords_.end()) return PyRef::borrow(it->second.get());
    std::string text = shared->display();
    std::string_view body = text;
    if (!body.empty() && body.front() == ':') body.remove_prefix(1);
    PyRef s = str_of(body);
    if (!s) return {};
    PyObject* fields[] = {s.get()};
    PyRef made = make_record(keyword_maker, classes_->keyword, kValueFields, fields, true);
    if (made && keywords_.size() < kMaxKeywords) keywords_.emplace(shared, PyRef::borrow(made.get()));
    return made;
  }

  PyRef symbol(std::string_view text) {
    if (!need_classes()) return {};
    PyRef s = str_of(text);
    if (!s) return {};
    PyObject* fields[] = {s.get()};
    return make_record(symbol_maker, classes_->symbol, kValueFields, fields, true);
  }

  // The object of a reserved tag over a long ("inst", "eid"); nullopt for
  // any other tag, which keeps the generic form.
  std::optional<PyRef> reserved_long(std::string_view tag, int64_t n) {
    if (tag == "inst") return instant_to_datetime(n);
    if (tag != "eid") return std::nullopt;
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "negative entity id from native boundary");
      return PyRef();
    }
    if (!need_classes()) return PyRef();
    PyRef id = PyRef::steal(PyLong_FromLongLong(n));
    if (!id) return PyRef();
    PyObject* fields[] = {id.get()};
    return make_record(entity_id_maker, classes_->entity_id, kValueFields, fields, true);
  }

  // The object of a reserved tag over a string ("uuid", "bytes"); nullopt
  // for any other tag.
  std::optional<PyRef> reserved_text(std::string_view tag, std::string_view text) {
    if (tag == "bytes") return bytes_from_hex(text);
    if (tag != "uuid") return std::nullopt;
    if (!need_classes()) return PyRef();
    PyRef hex_text = str_of(text);
    if (!hex_text) return PyRef();
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "hex", hex_text.get()) < 0) return PyRef();
    return PyRef::steal(PyObject_Call(classes_->uuid, args.get(), kwargs.get()));
  }

  PyRef generic_tagged(const PyRef& tag, const PyRef& inner) {
    PyObject* fields[] = {tag.get(), inner.get()};
    return make_record(tagged_maker, classes_->tagged, kTaggedFields, fields, true);
  }

  const BoundaryClasses* classes_;
  int wire_depth_ = 0;  // collections and tags open around the value being read
  // Keywords repeat across a value (the keys of every pulled map, an
  // attribute in every row). Keyword objects are immutable values, so one
  // object per keyword serves every place it appears in the value.
  // Keyed by the decoder's Keyword, which lives while the value converts.
  static constexpr size_t kMaxKeywords = 4096;
  std::unordered_map<const Keyword*, PyRef> keywords_;
};

// The quotient rounded toward minus infinity, and the remainder in
// [0, d) that goes with it.
std::pair<int64_t, int64_t> floor_divide(int64_t n, int64_t d) {
  int64_t q = n / d;
  int64_t r = n % d;
  if (r < 0) {
    r += d;
    --q;
  }
  return {q, r};
}

}  // namespace

const BoundaryClasses* boundary_classes() {
  if (const BoundaryClasses* c = loaded_classes.load(std::memory_order_acquire)) return c;
  return load_classes();
}

std::optional<Edn> edn_from_python(PyObject* object) { return FromPython().convert(object); }

std::optional<Edn> api_value_from_python(PyObject* object) {
  std::string bytes;
  {
    std::optional<Edn> value = edn_from_python(object);
    if (!value) return std::nullopt;
    bytes = ffi::encode_value(*value);
  }
  auto decoded = ffi::decode_value(bytes);
  if (!decoded) {
    set_api_error(std::move(decoded.error()));
    return std::nullopt;
  }
  return std::move(*decoded);
}

PyRef api_value_to_python(const Edn& value) { return api_wire_to_python(ffi::encode_value(value)); }

PyRef api_wire_to_python(std::string_view bytes) {
  ToPython to(loaded_classes.load(std::memory_order_acquire));
  wire::Decoder dec(bytes);
  PyRef out = to.from_wire(dec);
  if (out && !dec.at_end()) {
    out.reset();
    to.wire_error = WireError::trailing();
  }
  if (out) return out;
  if (!to.wire_error) {
    // Conversion failed. A wire fault further on would have been found
    // before anything was converted, and is the one to report.
    auto decoded = wire::decode_value(bytes);
    if (decoded) return {};
    PyErr_Clear();
    to.wire_error = std::move(decoded.error());
  }
  PyErr_SetString(PyExc_ValueError, to.wire_error->message().c_str());
  return {};
}

PyRef instant_to_datetime(int64_t ms) {
  const BoundaryClasses* classes = boundary_classes();
  if (!classes) return {};
  const auto [seconds, rest] = floor_divide(ms, kMillisPerSecond);
  // Within datetime's years 1 to 9999 the UTC calendar fields are computed
  // here and the datetime is made in one call, which gives what
  // fromtimestamp(seconds, tz=utc).replace(microsecond=...) gives at a
  // fraction of its cost. Outside them those two calls run, for their error.
  constexpr int64_t kSecondsPerDay = 86'400;
  constexpr int64_t kFirstDay = -719'162;  // 0001-01-01
  constexpr int64_t kLastDay = 2'932'896;  // 9999-12-31
  const auto [days, of_day] = floor_divide(seconds, kSecondsPerDay);
  if (days >= kFirstDay && days <= kLastDay) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    return PyRef::steal(PyObject_CallFunction(
        classes->datetime, "iiiiiiiO", static_cast<int>(date.year()), static_cast<int>(unsigned{date.month()}),
        static_cast<int>(unsigned{date.day()}), static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
        static_cast<int>(of_day % 60), static_cast<int>(rest * 1000), classes->utc));
  }
  PyRef secs = PyRef::steal(PyLong_FromLongLong(seconds));
  if (!secs) return {};
  PyRef args = PyRef::steal(PyTuple_Pack(1, secs.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "tz", classes->utc) < 0) return {};
  PyRef from_ts = PyRef::steal(PyObject_GetAttrString(classes->datetime, "fromtimestamp"));
  if (!from_ts) return {};
  PyRef dt = PyRef::steal(PyObject_Call(from_ts.get(), args.get(), kwargs.get()));
  if (!dt) return {};
  PyRef replace = PyRef::steal(PyObject_GetAttrString(dt.get(), "replace"));
  if (!replace) return {};
  PyRef micro = PyRef::steal(PyLong_FromLongLong(rest * 1000));
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  PyRef kw2 = PyRef::steal(PyDict_New());
  if (!micro || !no_args || !kw2 || PyDict_SetItemString(kw2.get(), "microsecond", micro.get()) < 0) return {};
  return PyRef::steal(PyObject_Call(replace.get(), no_args.get(), kw2.get()));
}

PyRef bytes_from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    PyErr_SetString(PyExc_ValueError, "byte value has odd-length hex");
    return {};
  }
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex::digit_value(text[2 * i]);
    int lo = hex::digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      PyErr_SetString(PyExc_ValueError, "byte value contains invalid hex");
      return {};
    }
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return PyRef::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

PyRef make_datom(uint64_t e, uint64_t a, PyObject* value, uint64_t tx, bool added) {
  const BoundaryClasses* classes = boundary_classes();
  if (!classes) return {};
  PyRef e_object = PyRef::steal(PyLong_FromUnsignedLongLong(e));
  PyRef a_object = PyRef::steal(PyLong_FromUnsignedLongLong(a));
  PyRef tx_object = PyRef::steal(PyLong_FromUnsignedLongLong(tx));
  if (!e_object || !a_object || !tx_object) return {};
  PyObject* values[] = {e_object.get(), a_object.get(), value, tx_object.get(), added ? Py_True : Py_False};
  PyRef datom = make_record(datom_maker, classes->datom, kDatomFields, values);
  // A datom is frozen: holding only objects of types the cyclic collector
  // does not follow (ints, str, float, bytes, datetime, ...), it can never
  // be part of a cycle, so, as the interpreter does for such tuples, it is
  // taken off the collector's lists. A large scan then costs no collection
  // walk over its datoms.
  if (datom && (PyType_GetFlags(Py_TYPE(value)) & Py_TPFLAGS_HAVE_GC) == 0) PyObject_GC_UnTrack(datom.get());
  return datom;
}

PyRef make_db_stats(const client::DbStats& stats) {
  const BoundaryClasses* classes = boundary_classes();
  if (!classes) return {};
  PyRef b = PyRef::steal(PyLong_FromUnsignedLongLong(stats.basis_t));
  PyRef d = PyRef::steal(PyLong_FromUnsignedLongLong(stats.datom_count));
  PyRef e = PyRef::steal(PyLong_FromUnsignedLongLong(stats.entity_count));
  PyRef a = PyRef::steal(PyLong_FromUnsignedLongLong(stats.attribute_count));
  if (!b || !d || !e || !a) return {};
  PyObject* values[] = {b.get(), d.get(), e.get(), a.get()};
  return make_record(db_stats_maker, classes->db_stats, kDbStatsFields, values);
}

PyRef make_tx_report_data(uint64_t basis_before, uint64_t basis_t, PyObject* tx_instant, PyObject* tempids,
                          PyObject* db_after) {
  const BoundaryClasses* classes = boundary_classes();
  if (!classes) return {};
  PyRef before = PyRef::steal(PyLong_FromUnsignedLongLong(basis_before));
  PyRef t = PyRef::steal(PyLong_FromUnsignedLongLong(basis_t));
  if (!before || !t) return {};
  PyObject* values[] = {before.get(), t.get(), tx_instant, tempids, db_after};
  return make_record(tx_report_maker, classes->tx_report_data, kTxReportFields, values);
}

}  // namespace velmor::python
