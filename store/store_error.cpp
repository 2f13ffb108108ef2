/*
 * Turns storage errors into display text. StoreError::message() visits the held variant, renders
 * its payload as strings and fills that variant's own kMessage template, while nested errors
 * supply their text through their own message(). The local helpers cover payloads that need more
 * than a plain conversion: quoted text and optional byte lists.
 */
#include "store/store_error.h"

#include <initializer_list>
#include <utility>

#include "core/edn.h"
#include "core/message_template.h"
#include "core/utf8.h"

namespace velmor::store {
namespace {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  edn_escape_string(text, out);
  out.push_back('"');
  return out;
}

// None, or Some([1, 2]) with the bytes in decimal.
std::string debug_bytes(const std::optional<std::vector<uint8_t>>& bytes) {
  // An absent value and an empty one stay distinct: nullopt gives None, while an empty vector
  // skips the loop and gives Some([]).
  if (!bytes) return "None";
  std::string out = "Some([";
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (i) out.append(", ");
    out.append(std::to_string((*bytes)[i]));
  }
  out.append("])");
  return out;
}

}  // namespace

std::string IoError::message() const {
  // The kind alone decides: os_code is ignored for Other, and detail is ignored for Os.
  if (kind == Kind::Other) return detail;
  return std::error_code(os_code, std::generic_category()).message() + " (os error " + std::to_string(os_code) + ")";
}

std::string StoreError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The branch is picked at compile time for each alternative, so a new variant without a
        // message field needs its own branch or the final else will not compile.
        if constexpr (std::is_same_v<T, Io>) {
          return fill_template(T::kMessage, {e.error.message()});
        } else if constexpr (std::is_same_v<T, RootCas>) {
          return fill_template(T::kMessage, {debug_bytes(e.expected), debug_bytes(e.actual)});
        } else if constexpr (std::is_same_v<T, DigestMismatch> || std::is_same_v<T, MissingBlob>) {
          return fill_template(T::kMessage, {e.id.view()});
        } else if constexpr (std::is_same_v<T, UnavailableEpoch>) {
          return fill_template(T::kMessage, {std::to_string(e.epoch)});
        } else if constexpr (std::is_same_v<T, WrongBlobId>) {
          // Arguments fill the placeholders by position, and this template names the returned id
          // first, so the struct's field order is reversed here.
          return fill_template(T::kMessage, {e.returned.view(), e.expected.view()});
        } else if constexpr (std::is_same_v<T, EncryptedBlob> || std::is_same_v<T, StorageKeyUnavailable>) {
          return fill_template(T::kMessage, {e.error.message()});
        } else if constexpr (std::is_same_v<T, NoStorageKey>) {
          return fill_template(T::kMessage, {quote_text(e.database), e.kek_id});
        } else if constexpr (std::is_same_v<T, KeyManifestTooNew>) {
          return fill_template(T::kMessage, {std::to_string(e.found), std::to_string(e.supported)});
        } else if constexpr (std::is_same_v<T, UnsupportedAlgorithm>) {
          return fill_template(T::kMessage, {quote_text(e.token)});
        } else if constexpr (std::is_same_v<T, EpochsExhausted>) {
          // There is no payload to insert, so the template is already the whole text.
          return std::string(T::kMessage);
        } else if constexpr (std::is_same_v<T, InvalidRootName>) {
          return fill_template(T::kMessage, {quote_text(e.name)});
        } else if constexpr (std::is_same_v<T, BlockingTask>) {
          return fill_template(T::kMessage, {e.description});
        } else if constexpr (std::is_same_v<T, UnreachableLocalStorage>) {
          return fill_template(T::kMessage, {utf8::lossy(e.path.native())});
        } else {
          // InvalidKeyManifest and the PostgreSQL variants: a message shown as is.
          return fill_template(T::kMessage, {e.message});
        }
      },
      v_);
}

}  // namespace velmor::store
