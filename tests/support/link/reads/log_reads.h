// Reads of velmor.v1.PeerServer served from a fake transactor's log, so the
// remote client can be tested against real data without a peer server:
//
//   Query    runs the query engine on the selected view of the current
//            database; every :in database source is that view, the other
//            :in entries take the request's inputs in order. Relation and
//            collection results stream in chunks of kRowsPerChunk rows
//            (shape 1 or 2; one chunk holding [] when empty), tuple and
//            scalar results as one chunk (shape 3 or 4). The request's
//            fuel, when not 0, bounds the run.
//   Pull     pulls the pattern for the entity position (an entity id,
//            #eid, an ident keyword or a lookup ref).
//   Datoms   scans the named index under the leading components, given in
//            the index's order (entity positions, attribute idents, values
//            as in transaction data), up to `limit` datoms (0: all), in
//            chunks of kRowsPerChunk datoms (one empty chunk when none).
//   DbStats  the counts of the selected view.
// A request that does not decode, or a read that fails, answers
// INVALID_ARGUMENT with the failure's text. Sealed values are sent sealed.
//
// Query and pull engines are above the link layer, hence this library of
// its own (velmor_test_link_reads) beside velmor_test_link.
#pragma once

#include <cstddef>

#include "tests/support/link/fake_transactor.h"

namespace velmor::testing::link {

inline constexpr size_t kRowsPerChunk = 1000;

// Installs the four read handlers on fake.server(); fake must outlive its
// server (it does: the server is its member).
void serve_reads_from_log(FakeTransactor& fake);

}  // namespace velmor::testing::link
