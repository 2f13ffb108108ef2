// Loading the protection keys of a local connection into its one Unsealer.
//
// Peer::load_unsealer (declared in peer/peer.h, defined with these helpers)
// gives every caller the same Unsealer, built by the first caller that
// finds the cell empty while the others wait on the cell's one-permit gate.
// The build asks the configured key source for the current-epoch key of
// each protection class of the current database, in class id order; a
// class whose key the source cannot give gets no key, and a class without
// a key identity fails the build (nothing is kept, so the next call builds
// again). Without a key source, which is always the case in this system,
// the Unsealer holds no keys and the database is not read.
#pragma once

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "db/db.h"
#include "db/protect.h"
#include "peer/config.h"
#include "peer/peer_error.h"

namespace velmor::peer {

// The class keys of `db`'s schema from `source`: one build as described
// above. Can stop at each request to the key source.
asio::awaitable<std::expected<ClassKeys, PeerError>> gather_class_keys(std::shared_ptr<StorageKeySource> source,
                                                                       Db db);

}  // namespace velmor::peer
