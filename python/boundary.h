// The Python value boundary: Python objects to Edn and back, the wire check
// every value passes once on its way in and every result on its way out,
// and the result objects (Datom, DbStats, _TxReportData).
//
// The outside classes (velmor.values, velmor._api, datetime, uuid) are
// loaded into BoundaryClasses at the first conversion that needs one; a
// failed load raises and is tried again by the next such conversion; once
// loaded the record is published once and never replaced.
//
// Every function runs on a thread that holds the interpreter lock and keeps
// it; a failure leaves a Python exception set and returns an empty result.
#pragma once

#include <cstdint>
#include <optional>

#include "client/client.h"
#include "core/edn.h"
#include "python/py_ref.h"

namespace velmor::python {

struct BoundaryClasses {
  PyObject* keyword;
  PyObject* symbol;
  PyObject* entity_id;
  PyObject* edn_list;
  PyObject* tagged;
  PyObject* datetime;
  PyObject* utc;
  PyObject* uuid;
  PyObject* unix_millis;
  PyObject* tx_report_data;
  PyObject* datom;
  PyObject* db_stats;
};

// The loaded classes, or nullptr with the load's exception set.
const BoundaryClasses* boundary_classes();

std::optional<Edn> edn_from_python(PyObject* object);

// edn_from_python, then one pass through the wire codec; a value the codec
// refuses raises DecodeError.
std::optional<Edn> api_value_from_python(PyObject* object);
// The Python object of a value: its wire bytes (a refusal of the codec
// raises ValueError), converted straight to Python objects.
PyRef api_value_to_python(const Edn& value);
// The same from wire bytes already made (a task encodes its result before it
// takes the interpreter lock).
PyRef api_wire_to_python(std::string_view bytes);

PyRef instant_to_datetime(int64_t ms);

PyRef make_datom(uint64_t e, uint64_t a, PyObject* value, uint64_t tx, bool added);
PyRef make_db_stats(const client::DbStats& stats);
PyRef make_tx_report_data(uint64_t basis_before, uint64_t basis_t, PyObject* tx_instant, PyObject* tempids,
                          PyObject* db_after);

// Lower-case hex of the bytes; bytes of a hex text with the boundary's
// messages ("byte value has odd-length hex", "byte value contains invalid
// hex").
PyRef bytes_from_hex(std::string_view text);

}  // namespace velmor::python
