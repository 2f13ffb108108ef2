// The extension module _velmor_postgres: its one exported initialiser, the
// module definition with its single execution slot, the five functions, the
// two classes _PeerBackend and _DbBackend, and the entry wrapper through
// which CPython reaches every native function.
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/operations.h"
#include "ffi/value_codec.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/bridge.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/py.h"
#include "python/py_ref.h"

namespace velmor::python {

namespace {

using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The entry wrapper: the thread's lock depth, deferred releases, and an
// internal failure raised as the internal-failure exception.
template <class F>
PyObject* guarded(F&& f) noexcept {
  // The scope is declared outside the try block, so it is still open while the handlers below set
  // the Python error and closes only as the function returns.
  EntryScope scope;
  try {
    // A null result with a Python error already set is an ordinary failure and passes through
    // untouched; the handlers deal with C++ exceptions alone.
    return f();
  } catch (const std::exception& e) {
    // Setting the error can itself throw. Since the function is noexcept, a second exception would
    // end in std::terminate, so it goes to fatal_boundary_failure instead.
    try {
      set_internal_failure(e.what());
    } catch (...) {
      fatal_boundary_failure();
    }
  } catch (...) {
    try {
      set_internal_failure({});
    } catch (...) {
      fatal_boundary_failure();
    }
  }
  // Reached only after a handler has set an error; null is how CPython learns that one is pending.
  return nullptr;
}

// The target is a template argument, not a captured value, so each native function gets its own
// plain function pointer with the signature CPython calls for METH_FASTCALL with METH_KEYWORDS.
template <auto F>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] { return F(self, args, nargs, kwnames); });
}

// CPython passes a second argument to METH_NOARGS functions that is always null, so it is dropped
// and F takes only the receiver.
template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return F(self); });
}

// The second parameter is the closure pointer of the PyGetSetDef entry. The tables below set it to
// null, so it is ignored.
template <auto F>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guarded([&] { return F(self); });
}

// ---- the two classes ----

template <class Payload>
struct Instance {
  // The object header has to come first: the casts between PyObject* and Instance* rely on both
  // starting at the same address.
  PyObject_HEAD
  Payload payload;
};

using PeerInstance = Instance<ffi::PeerBackend>;
using DbInstance = Instance<ffi::DbBackend>;

PyObject* peer_backend_type = nullptr;  // created once with the lock held; never freed
PyObject* db_backend_type = nullptr;

// Undoes create_object in reverse: payload, then memory, then the type. Instances of a heap type
// hold a reference to that type, so each deallocation must give one back or the count drifts.
template <class Payload>
void dealloc_instance(PyObject* self) noexcept {
  EntryScope scope;
  try {
    // Kept in a local because self can no longer be read after free_fn, yet the type is still
    // needed for the final decref.
    PyTypeObject* type = Py_TYPE(self);
    // For a connection this closes the state before releasing it.
    reinterpret_cast<Instance<Payload>*>(self)->payload.~Payload();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
  } catch (...) {
    // A deallocator has no return value through which to report a failure, so an exception that
    // gets here cannot become a Python error.
    fatal_boundary_failure();
  }
}

// The length is passed explicitly, so the name needs no terminator and may hold zero bytes. Bytes
// that are not valid UTF-8 give null with a UnicodeDecodeError set.
PyObject* peer_database_name(PyObject* self) {
  const auto& name = reinterpret_cast<PeerInstance*>(self)->payload.state()->database_name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* db_database_name(PyObject* self) {
  const auto& name = reinterpret_cast<DbInstance*>(self)->payload.database_name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// Declared ahead of their bodies because the method tables below use them as template arguments.
PyObject* peer_db(PyObject* self);
PyObject* peer_sync(PyObject* self);
PyObject* peer_close(PyObject* self);
PyObject* peer_transact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_datoms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The flags tell CPython the real signature behind the cast pointer, so a fast_entry must be
// paired with METH_FASTCALL | METH_KEYWORDS and a noargs_entry with METH_NOARGS; a mismatch would
// call the function with the wrong arguments. CPython takes the text before the "--" marker as the
// signature shown by inspect, so it has to be kept in step with the parameter tables by hand.
PyMethodDef peer_methods[] = {
    {"db", reinterpret_cast<PyCFunction>(noargs_entry<peer_db>), METH_NOARGS, "db($self)\n--\n\n"},
    {"sync", reinterpret_cast<PyCFunction>(noargs_entry<peer_sync>), METH_NOARGS, "sync($self)\n--\n\n"},
    {"transact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<peer_transact>)),
     METH_FASTCALL | METH_KEYWORDS, "transact($self, tx_data)\n--\n\n"},
    {"close", reinterpret_cast<PyCFunction>(noargs_entry<peer_close>), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only: assigning to it from Python raises
// AttributeError.
PyGetSetDef peer_getset[] = {
    {"database_name", getter_entry<peer_database_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef db_methods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<db_query>)),
     METH_FASTCALL | METH_KEYWORDS, "query($self, view, query, args, fuel=None)\n--\n\n"},
    {"pull", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<db_pull>)),
     METH_FASTCALL | METH_KEYWORDS, "pull($self, view, pattern, entity)\n--\n\n"},
    {"datoms", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<db_datoms>)),
     METH_FASTCALL | METH_KEYWORDS, "datoms($self, view, index, components, limit)\n--\n\n"},
    {"stats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<db_stats>)),
     METH_FASTCALL | METH_KEYWORDS, "stats($self, view)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef db_getset[] = {
    {"database_name", getter_entry<db_database_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table ends at slot number 0. It names no constructor, since objects of this type are built
// by create_object.
PyType_Slot peer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ffi::PeerBackend>)},
    {Py_tp_methods, peer_methods},
    {Py_tp_getset, peer_getset},
    {0, nullptr},
};

PyType_Slot db_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ffi::DbBackend>)},
    {Py_tp_methods, db_methods},
    {Py_tp_getset, db_getset},
    {0, nullptr},
};

// Calling the class from Python raises TypeError because of DISALLOW_INSTANTIATION. This protects
// a rule dealloc_instance depends on: the payload must have been constructed before it is
// destroyed.
PyType_Spec peer_spec = {"velmor._velmor._PeerBackend", static_cast<int>(sizeof(PeerInstance)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, peer_slots};
PyType_Spec db_spec = {"velmor._velmor._DbBackend", static_cast<int>(sizeof(DbInstance)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, db_slots};

// Creates the type on first use and returns the cached one afterwards. The result is borrowed, as
// the slot keeps the reference. A failed creation leaves the slot null with a Python error set, so
// a later call tries again.
PyObject* type_of(PyObject*& slot, PyType_Spec& spec) {
  if (!slot) slot = PyType_FromSpec(&spec);
  return slot;
}

// Allocates the Python object and moves the payload into it. An empty result means a Python error
// is set; failure to create the type is thrown instead. The payload is taken by value, so
// whichever way the function ends, it is either inside the object or destroyed.
template <class Payload>
PyRef create_object(PyObject*& type_slot, PyType_Spec& spec, const char* class_name, Payload payload) {
  PyObject* type = type_of(type_slot, spec);
  if (!type) {
    // Reports and clears the pending Python error first, so the exception thrown next can be
    // turned into a Python error of its own without one already being set.
    PyErr_WriteUnraisable(nullptr);
    throw InternalFailure(std::string("failed to create type object for `") + class_name + "`");
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) return {};  // `payload` is released on return (a connection closes its state)
  // The allocator returns zeroed memory, not a constructed payload, so it is built in place.
  // Nothing that could drop the object may come between the allocation and this line, because
  // dealloc_instance would run the destructor on a payload that does not exist yet.
  new (&reinterpret_cast<Instance<Payload>*>(self)->payload) Payload(std::move(payload));
  return PyRef::steal(self);
}

PyRef create_peer_backend(std::shared_ptr<ffi::PeerBackendState> state) {
  return create_object(peer_backend_type, peer_spec, "_PeerBackend", ffi::PeerBackend(std::move(state)));
}

// The handle is moved all the way into the new object, so each call gives a separate Python object
// with its own payload.
PyRef create_db_backend(ffi::DbBackend db) {
  return create_object(db_backend_type, db_spec, "_DbBackend", std::move(db));
}

// The cast is unchecked. It holds because CPython's method and getset descriptors verify the
// receiver's type before calling the function behind them.
const std::shared_ptr<ffi::PeerBackendState>& state_of(PyObject* self) {
  return reinterpret_cast<PeerInstance*>(self)->payload.state();
}
const ffi::DbBackend& db_of(PyObject* self) { return reinterpret_cast<DbInstance*>(self)->payload; }

// ---- result conversion (with the lock held) ----

template <class T, class F>
auto converting(F f) {
  // The error side becomes a pending Python exception and an empty PyRef, so f only ever sees a
  // successful value. T has to be named by the caller because it cannot be deduced from f.
  return [f = std::move(f)](ffi::ApiResult<T> r) -> PyRef {
    if (!r) {
      set_exception_object(raise_api_error(std::move(r.error())));
      return {};
    }
    return f(std::move(*r));
  };
}

// A body's value made ready for conversion on the worker (its wire bytes),
// so the task holds the interpreter lock only to build the Python objects.
template <class T, class Prepare>
auto prepared(asio::awaitable<ffi::ApiResult<T>> body, Prepare prepare)
    -> asio::awaitable<ffi::ApiResult<std::invoke_result_t<Prepare, T&&>>> {
  // body and prepare are taken by value, so they live in the coroutine frame and outlast the entry
  // function that created them. An error is passed on as it is, without calling prepare.
  ffi::ApiResult<T> r = co_await std::move(body);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return prepare(std::move(*r));
}

// Only the output's value goes on to Python; the rest of the QueryOutput is dropped here.
std::string query_bytes(client::QueryOutput out) { return ffi::encode_value(out.value); }
std::string value_bytes(Edn value) { return ffi::encode_value(value); }

// A datom row with its value in wire bytes.
struct WireDatom {
  uint64_t e;
  uint64_t a;
  std::string v;
  uint64_t tx;
  bool added;
};

// Keeps the row order and encodes only the v column; the other columns are plain numbers and a
// flag that need no preparation.
std::vector<WireDatom> datom_bytes(std::vector<client::DatomRow> rows) {
  std::vector<WireDatom> out;
  out.reserve(rows.size());
  for (const client::DatomRow& row : rows) out.push_back({row.e, row.a, ffi::encode_value(row.v), row.tx, row.added});
  return out;
}

// Second half of the path begun by query_bytes or value_bytes: decodes the wire bytes straight
// into Python objects.
PyRef wire_result(std::string bytes) { return api_wire_to_python(bytes); }

PyRef backend_result(ffi::DbBackend db) { return create_db_backend(std::move(db)); }

// Builds the parts first and the report last. Each step returns an empty PyRef on failure, and the
// PyRefs made so far then drop their references by themselves.
PyRef tx_report_result(ffi::TxReport report) {
  if (!boundary_classes()) return {};
  PyRef tempids = PyRef::steal(PyDict_New());
  if (!tempids) return {};
  for (const auto& [tempid, id] : report.data.tempids) {
    PyRef k = PyRef::steal(PyUnicode_FromStringAndSize(tempid.data(), static_cast<Py_ssize_t>(tempid.size())));
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(id));
    // PyDict_SetItem takes references of its own, unlike PyList_SetItem, so k and v keep theirs
    // and release them at the end of each pass.
    if (!k || !v || PyDict_SetItem(tempids.get(), k.get(), v.get()) < 0) return {};
  }
  // Only db_after is moved out of the report; report.data is a separate member and is still read
  // below.
  PyRef db_after = create_db_backend(std::move(report.db_after));
  if (!db_after) return {};
  PyRef instant = instant_to_datetime(report.data.tx_instant);
  if (!instant) return {};
  return make_tx_report_data(report.data.basis_before, report.data.basis_t, instant.get(), tempids.get(),
                             db_after.get());
}

PyRef datoms_result(std::vector<WireDatom> rows) {
  if (!boundary_classes()) return {};
  // The list is created at full length with null slots that the loop fills in order. Returning
  // early is fine, since freeing a list skips slots that are still null.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return {};
  for (size_t i = 0; i < rows.size(); ++i) {
    const WireDatom& row = rows[i];
    PyRef v = api_wire_to_python(row.v);
    if (!v) return {};
    PyRef datom = make_datom(row.e, row.a, v.get(), row.tx, row.added);
    if (!datom) return {};
    // PyList_SetItem steals the reference, so the PyRef must give it up with release(); otherwise
    // it would be dropped twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), datom.release());
  }
  return list;
}

// ---- entry functions ----

constexpr Param kConnectParams[] = {
    {"endpoints", true},      {"database", true},
    {"token", false},         {"tls", false},
    {"tls_ca", false},        {"tls_domain", false},
    {"direct_storage", false}, {"segment_cache_directory", false},
    {"segment_cache_capacity_bytes", false}, {"segment_cache_memory_bytes", false},
};
// The entries from database to tls_domain stand in the same order and at the same positions as in
// kConnectParams, which lets common_connect(a, 1) read either table. Keep both in step when adding
// a parameter.
constexpr Param kRemoteParams[] = {
    {"endpoint", true}, {"database", true}, {"token", false}, {"tls", false}, {"tls_ca", false}, {"tls_domain", false},
};
constexpr uint64_t kDefaultCacheMemoryBytes = 64 * 1024 * 1024;

// tls is set exactly when the caller passed tls=True, even without a CA or domain. Custom options
// given without it are only recorded in tls_misused, so that the error can be raised later.
struct CommonConnect {
  std::string database;
  std::optional<std::string> token;
  std::optional<peer::TlsOptions> tls;
  bool tls_misused = false;  // custom TLS options without tls=True
};

// database, token, tls, tls_ca, tls_domain (at `first`). The TLS rule is
// applied by apply_tls_rule once every parameter has been extracted.
std::optional<CommonConnect> common_connect(const std::vector<PyObject*>& a, size_t first) {
  CommonConnect c;
  auto database = extract_str(a[first], "database");
  if (!database) return std::nullopt;
  // The optionals are nested: an empty outer one means extraction failed, while an empty inner one
  // means no token was given. The CA and domain below follow the same pattern.
  auto token = extract_optional_str(a[first + 1], "token");
  if (!token) return std::nullopt;
  auto tls = extract_bool(a[first + 2], "tls");
  if (!tls) return std::nullopt;
  auto ca = extract_optional_bytes(a[first + 3], "tls_ca");
  if (!ca) return std::nullopt;
  auto domain = extract_optional_str(a[first + 4], "tls_domain");
  if (!domain) return std::nullopt;
  c.database = std::move(*database);
  c.token = std::move(*token);
  if (*tls) {
    c.tls = peer::TlsOptions{std::move(*ca), std::move(*domain)};
  } else if (*ca || *domain) {
    c.tls_misused = true;
  }
  return c;
}

// Kept apart from extraction so that a badly typed later argument is reported first. With tls_ca
// given, tls left False and direct_storage of the wrong type, connect_local complains about
// direct_storage.
bool apply_tls_rule(const CommonConnect& c) {
  if (!c.tls_misused) return true;
  PyErr_SetString(PyExc_ValueError, "custom TLS options require an https:// endpoint");
  return false;
}

auto peer_backend_converter() {
  return converting<std::shared_ptr<ffi::PeerBackendState>>(
      [](std::shared_ptr<ffi::PeerBackendState> state) { return create_peer_backend(std::move(state)); });
}

PyObject* connect_local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  // a is read by table position from here on, a[0] for endpoints up to a[9] for
  // segment_cache_memory_bytes, so reordering kConnectParams means renumbering these reads.
  if (!match_arguments({"connect_local", kConnectParams, 1}, args, nargs, kwnames, a)) return nullptr;
  ffi::ConnectLocalOptions options;
  auto endpoints = extract_str_list(a[0], "endpoints");
  if (!endpoints) return nullptr;
  auto common = common_connect(a, 1);
  if (!common) return nullptr;
  auto direct = extract_bool(a[6], "direct_storage");
  if (!direct) return nullptr;
  auto directory = extract_optional_str(a[7], "segment_cache_directory");
  if (!directory) return nullptr;
  auto capacity = extract_optional_u64(a[8], "segment_cache_capacity_bytes");
  if (!capacity) return nullptr;
  auto memory = extract_optional_u64(a[9], "segment_cache_memory_bytes");
  if (!memory) return nullptr;
  if (!apply_tls_rule(*common)) return nullptr;
  // Tests whether a capacity was given, not its size, so a capacity of 0 passes this check.
  if (*directory && !*capacity) {
    PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
    return nullptr;
  }
  if (*directory) {
    // An explicit memory budget is used as given. Otherwise it is the disk capacity, capped at 64
    // MiB: a capacity of 10 MiB gives a budget of 10 MiB, and one of 1 GiB gives 64 MiB.
    uint64_t budget = *memory ? **memory : std::min(**capacity, kDefaultCacheMemoryBytes);
    if (!*direct) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires direct_storage=True");
      return nullptr;
    }
    // Reached only with a directory, a capacity and direct_storage=True; in the other accepted
    // case, with no cache argument at all, segment_cache keeps its default.
    options.segment_cache = peer::SegmentCacheOptions{**directory, **capacity, budget};
  } else if (*capacity || *memory) {
    PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
    return nullptr;
  }
  options.endpoints = std::move(*endpoints);
  options.database = std::move(common->database);
  options.token = std::move(common->token);
  options.tls = std::move(common->tls);
  options.direct_storage = *direct;
  // Every argument is a C++ value by now, so the task has no need of the caller's Python objects;
  // Python is touched again only when the converter builds the result.
  return start_task(ffi::connect_local(std::move(options)), peer_backend_converter());
}

PyObject* connect_remote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"connect_remote", kRemoteParams, 1}, args, nargs, kwnames, a)) return nullptr;
  auto endpoint = extract_str(a[0], "endpoint");
  if (!endpoint) return nullptr;
  auto common = common_connect(a, 1);
  // The order matters: apply_tls_rule reads *common, which exists only if extraction succeeded.
  if (!common || !apply_tls_rule(*common)) return nullptr;
  ffi::ConnectRemoteOptions options{std::move(*endpoint), std::move(common->database), std::move(common->token),
                                    std::move(common->tls)};
  return start_task(ffi::connect_remote(std::move(options)), peer_backend_converter());
}

PyObject* discover_storage_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  // The first six entries run from endpoints to tls_domain, so this function does not accept
  // direct_storage or the segment cache options.
  if (!match_arguments({"_discover_storage_backend", std::span(kConnectParams).first(6), 1}, args, nargs, kwnames,
                       a)) {
    return nullptr;
  }
  auto endpoints = extract_str_list(a[0], "endpoints");
  if (!endpoints) return nullptr;
  auto common = common_connect(a, 1);
  if (!common || !apply_tls_rule(*common)) return nullptr;
  ffi::DiscoverOptions options{std::move(*endpoints), std::move(common->database), std::move(common->token),
                               std::move(common->tls)};
  // The result is only a view, so the text it points to must still exist when the converter copies
  // it into a Python str.
  return start_task(ffi::discover_storage_backend(std::move(options)),
                    converting<std::string_view>([](std::string_view name) {
                      return PyRef::steal(
                          PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
                    }));
}

constexpr Param kValueParam[] = {{"value", true}};

// Converts the value to Edn and back within the call, without starting a task, so an error in
// either direction is raised directly.
PyObject* roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"_roundtrip", kValueParam, 1}, args, nargs, kwnames, a)) return nullptr;
  std::optional<Edn> value = api_value_from_python(a[0]);
  if (!value) return nullptr;
  CollectorPause pause;  // as while a task's result is built
  return api_value_to_python(*value).release();
}

// Builds a new list on each call, so a caller that changes its copy does not affect others.
PyObject* storage_backends(PyObject*, PyObject*) {
  return Py_BuildValue("[ss]", "filesystem", "postgres");
}

// Wraps the handle the task yields in a new _DbBackend; sync uses the same converter and differs
// only in the operation it starts.
PyObject* peer_db(PyObject* self) {
  return start_task(ffi::db(state_of(self)), converting<ffi::DbBackend>(backend_result));
}

PyObject* peer_sync(PyObject* self) {
  return start_task(ffi::sync(state_of(self)), converting<ffi::DbBackend>(backend_result));
}

PyObject* peer_close(PyObject* self) {
  // Success carries no data, so the converter yields None. borrow() takes a reference of its own,
  // because the PyRef it returns will give one up.
  return start_task(ffi::close(state_of(self)),
                    converting<std::monostate>([](std::monostate) { return PyRef::borrow(Py_None); }));
}

constexpr Param kTxParams[] = {{"tx_data", true}};

PyObject* peer_transact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"transact", kTxParams, 1}, args, nargs, kwnames, a)) return nullptr;
  // The transaction data is converted before the task starts, so malformed input raises here at
  // the call and nothing is sent.
  std::optional<Edn> tx = api_value_from_python(a[0]);
  if (!tx) {
    add_parameter_note("tx_data");
    return nullptr;
  }
  return start_task(ffi::transact(state_of(self), std::move(*tx)), converting<ffi::TxReport>(tx_report_result));
}

// The handle a view names: the receiver's own for "current", a derived
// one for the others.
// The attribute names a view is read by, interned once.
PyObject* view_attribute(const char* text, PyObject*& cached) {
  if (!cached) cached = PyUnicode_InternFromString(text);
  return cached;
}

// Reads any object that has kind and value attributes, without checking its class. For example,
// kind "as_of" with value 42 yields own.view_as_of(42). An empty result means a Python error is
// set, to which the callers add a note naming the view parameter.
std::optional<ffi::DbBackend> parse_view(PyObject* self, PyObject* view) {
  static PyObject* kind_name = nullptr;  // read and written with the lock held
  static PyObject* value_name = nullptr;
  if (!view_attribute("kind", kind_name) || !view_attribute("value", value_name)) return std::nullopt;
  PyRef kind = PyRef::steal(PyObject_GetAttr(view, kind_name));
  if (!kind) return std::nullopt;
  // PyUnicode_CompareWithASCIIString and the %U format below both require a real str, so another
  // type must be turned away before either is used.
  if (!PyUnicode_Check(kind.get())) {
    raise_type_mismatch("str", kind.get());
    return std::nullopt;
  }
  // Read for every kind, so even a "current" or "history" view must have a value attribute, though
  // its content is then ignored.
  PyRef value = PyRef::steal(PyObject_GetAttr(view, value_name));
  if (!value) return std::nullopt;
  const ffi::DbBackend& own = db_of(self);
  auto is = [&](const char* name) { return PyUnicode_CompareWithASCIIString(kind.get(), name) == 0; };
  // The error is only a placeholder: each branch that reaches the check below assigns derived
  // first, and the others return.
  std::expected<ffi::DbBackend, ffi::ApiError> derived = std::unexpected(ffi::ApiError{});
  if (is("current")) return own;
  if (is("as_of") || is("since")) {
    auto t = extract_u64(value.get(), "view");
    if (!t) return std::nullopt;
    derived = is("as_of") ? own.view_as_of(*t) : own.view_since(*t);
  } else if (is("history")) {
    derived = own.view_history();
  } else if (is("as_of_instant") || is("since_instant")) {
    // Signed, unlike the t of as_of and since, so negative instants are accepted.
    auto ms = extract_i64(value.get(), "view");
    if (!ms) return std::nullopt;
    derived = is("as_of_instant") ? own.view_as_of_instant(*ms) : own.view_since_instant(*ms);
  } else {
    PyErr_Format(PyExc_ValueError, "unknown database view: %U", kind.get());
    return std::nullopt;
  }
  if (!derived) {
    // Turns the operation's own error into a pending Python exception, the same outcome as the
    // other failures here.
    set_api_error(std::move(derived.error()));
    return std::nullopt;
  }
  return std::move(*derived);
}

// Stops at the first item that fails; the note names the parameter as a whole, not the item's
// position. An empty list gives an empty vector, which is distinct from the empty optional that
// means failure.
std::optional<std::vector<Edn>> convert_all(const std::vector<PyObject*>& items, const char* name) {
  std::vector<Edn> out;
  out.reserve(items.size());
  for (PyObject* item : items) {
    auto e = api_value_from_python(item);
    if (!e) {
      add_parameter_note(name);
      return std::nullopt;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<Edn> convert_param(PyObject* o, const char* name) {
  auto e = api_value_from_python(o);
  if (!e) add_parameter_note(name);
  return e;
}

// Each function reads its arguments by position in these tables; fuel is the only optional one,
// and leaving it out passes an empty optional to the query.
constexpr Param kQueryParams[] = {{"view", true}, {"query", true}, {"args", true}, {"fuel", false}};
constexpr Param kPullParams[] = {{"view", true}, {"pattern", true}, {"entity", true}};
constexpr Param kDatomsParams[] = {{"view", true}, {"index", true}, {"components", true}, {"limit", true}};
constexpr Param kStatsParams[] = {{"view", true}};

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"query", kQueryParams, 4}, args, nargs, kwnames, a)) return nullptr;
  // items holds bare pointers to the tuple's elements and is used only within this call, while the
  // caller's arguments keep the tuple alive. The argument checks run in a fixed order: args and
  // fuel first, then view, query and the individual inputs. With several bad arguments, that order
  // decides which error is raised.
  auto items = extract_tuple(a[2], "args");
  if (!items) return nullptr;
  auto fuel = extract_optional_u64(a[3], "fuel");
  if (!fuel) return nullptr;
  auto db = parse_view(self, a[0]);
  if (!db) {
    add_parameter_note("view");
    return nullptr;
  }
  auto q = convert_param(a[1], "query");
  if (!q) return nullptr;
  auto in = convert_all(*items, "args");
  if (!in) return nullptr;
  // query_bytes encodes the result before the interpreter lock is needed, and wire_result then
  // decodes it with the lock held.
  return start_task(prepared(ffi::query(std::move(*db), std::move(*q), std::move(*in), *fuel), query_bytes),
                    converting<std::string>(wire_result));
}

PyObject* db_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"pull", kPullParams, 3}, args, nargs, kwnames, a)) return nullptr;
  auto db = parse_view(self, a[0]);
  if (!db) {
    add_parameter_note("view");
    return nullptr;
  }
  auto pattern = convert_param(a[1], "pattern");
  if (!pattern) return nullptr;
  auto entity = convert_param(a[2], "entity");
  if (!entity) return nullptr;
  return start_task(prepared(ffi::pull(std::move(*db), std::move(*pattern), std::move(*entity)), value_bytes),
                    converting<std::string>(wire_result));
}

// Accepts either a plain str or an object whose value attribute is one, such as an enum member.
std::optional<IndexKind> read_index(PyObject* index) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(index, "value"));
  // A borrowed pointer into value, which therefore has to stay in scope until the function ends.
  PyObject* name = value.get();
  if (!value) {
    // Only a missing attribute means that a plain string was passed. Any other error from the
    // lookup is left set and propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    name = index;
  }
  if (!PyUnicode_Check(name)) {
    raise_type_mismatch("str", name);
    return std::nullopt;
  }
  const char* names[] = {"eavt", "aevt", "avet", "vaet"};
  // The position in names is cast to IndexKind, so the order of the list must match the enum;
  // "avet" gives 2. The comparison is case-sensitive, so "EAVT" is rejected as unknown.
  for (int i = 0; i < 4; ++i) {
    if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) return static_cast<IndexKind>(i);
  }
  PyErr_Format(PyExc_ValueError, "unknown datom index: %U", name);
  return std::nullopt;
}

PyObject* db_datoms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"datoms", kDatomsParams, 4}, args, nargs, kwnames, a)) return nullptr;
  auto items = extract_tuple(a[2], "components");
  if (!items) return nullptr;
  // limit is mandatory, unlike fuel in db_query, where None stands for no value, so None is
  // refused as a wrong type.
  if (a[3] == Py_None) {
    raise_type_mismatch("int", a[3]);
    add_parameter_note("limit");
    return nullptr;
  }
  auto limit = extract_u64(a[3], "limit");
  if (!limit) return nullptr;
  auto db = parse_view(self, a[0]);
  if (!db) {
    add_parameter_note("view");
    return nullptr;
  }
  auto index = read_index(a[1]);
  if (!index) {
    add_parameter_note("index");
    return nullptr;
  }
  auto components = convert_all(*items, "components");
  if (!components) return nullptr;
  // datom_bytes encodes each row's value on the worker, leaving datoms_result to build only the
  // list and its objects.
  return start_task(prepared(ffi::datoms(std::move(*db), *index, std::move(*components), *limit), datom_bytes),
                    converting<std::vector<WireDatom>>(datoms_result));
}

PyObject* db_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a;
  if (!match_arguments({"stats", kStatsParams, 1}, args, nargs, kwnames, a)) return nullptr;
  auto db = parse_view(self, a[0]);
  if (!db) {
    add_parameter_note("view");
    return nullptr;
  }
  // The statistics go to make_db_stats as they are, with no encoding step in between as for
  // queries.
  return start_task(ffi::stats(std::move(*db)),
                    converting<client::DbStats>([](client::DbStats s) { return make_db_stats(s); }));
}

// ---- the module ----

PyMethodDef module_functions[] = {
    {"connect_remote", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<connect_remote>)),
     METH_FASTCALL | METH_KEYWORDS,
     "connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"},
    {"connect_local", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<connect_local>)),
     METH_FASTCALL | METH_KEYWORDS,
     "connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
     "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
     "segment_cache_memory_bytes=None)\n--\n\n"},
    {"_roundtrip", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<roundtrip>)),
     METH_FASTCALL | METH_KEYWORDS, "_roundtrip(value)\n--\n\n"},
    {"_storage_backends", reinterpret_cast<PyCFunction>(noargs_entry<[](PyObject* m) { return storage_backends(m, nullptr); }>),
     METH_NOARGS, "_storage_backends()\n--\n\n"},
    {"_discover_storage_backend",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<discover_storage_backend>)),
     METH_FASTCALL | METH_KEYWORDS,
     "_discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Appends `name` to __all__ (created when missing) and sets the attribute.
int add_named(PyObject* module, PyObject* object, const char* name) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only AttributeError means the list is missing; any other failure of the lookup is reported
    // as it stands.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // The module and this PyRef refer to the same list object, so the append below shows up in
    // __all__ without setting it again.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, object);
}

// Fills the new module and returns 0, or -1 with a Python error set, in which case the import
// fails and partial additions need no undoing here.
int init_module(PyObject* module) {
  if (install_exit_hook() < 0) return -1;
  PyRef module_name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return -1;
  // The functions are added here, not through the method table of the module definition, so that
  // each name also enters __all__. The entries must outlive the function objects, which keep
  // pointers to them; the static table does.
  for (PyMethodDef* def = module_functions; def->ml_name; ++def) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn || add_named(module, fn.get(), def->ml_name) < 0) return -1;
  }
  // The types are cached for the whole process, so executing a second module object adds the same
  // classes, not new ones.
  PyObject* peer_type = type_of(peer_backend_type, peer_spec);
  if (!peer_type || add_named(module, peer_type, "_PeerBackend") < 0) return -1;
  PyObject* db_type = type_of(db_backend_type, db_spec);
  if (!db_type || add_named(module, db_type, "_DbBackend") < 0) return -1;
  return 0;
}

// Repeats the handling of guarded() because CPython expects an int here, with 0 for success and -1
// for a pending error, not an object pointer.
int module_exec(PyObject* module) noexcept {
  EntryScope scope;
  try {
    if (!module) return -1;
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "module execution needs a module object");
      return -1;
    }
    return init_module(module);
  } catch (const std::exception& e) {
    try {
      set_internal_failure(e.what());
    } catch (...) {
      fatal_boundary_failure();
    }
  } catch (...) {
    fatal_boundary_failure();
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The method table is null because init_module adds the functions, and a size of 0 means the
// module object carries no state of its own.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velmor_postgres", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace velmor::python

// The import system finds this symbol by name, PyInit_ followed by the module's name, so it needs
// C linkage and default visibility. It returns only the definition; CPython then creates the
// module and runs module_exec on it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmor_postgres() {
  return PyModuleDef_Init(&velmor::python::module_def);
}
