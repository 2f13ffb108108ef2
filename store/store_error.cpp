#include "store/store_error.h"

#include <initializer_list>
#include <utility>

#include "core/edn.h"
#include "core/utf8.h"

namespace velmor::store {
namespace {

// Replaces each {} of the template, in turn, with the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  size_t at = 0;
  for (size_t hole; (hole = tmpl.find("{}", at)) != std::string_view::npos && arg != args.end(); ++arg) {
    out.append(tmpl.substr(at, hole - at));
    out.append(*arg);
    at = hole + 2;
  }
  out.append(tmpl.substr(at));
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  edn_escape_string(text, out);
  out.push_back('"');
  return out;
}

// None, or Some([1, 2]) with the bytes in decimal.
std::string debug_bytes(const std::optional<std::vector<uint8_t>>& bytes) {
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
  if (kind == Kind::Other) return detail;
  return std::error_code(os_code, std::generic_category()).message() + " (os error " + std::to_string(os_code) + ")";
}

std::string StoreError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return fill(T::kMessage, {e.error.message()});
        } else if constexpr (std::is_same_v<T, RootCas>) {
          return fill(T::kMessage, {debug_bytes(e.expected), debug_bytes(e.actual)});
        } else if constexpr (std::is_same_v<T, DigestMismatch> || std::is_same_v<T, MissingBlob>) {
          return fill(T::kMessage, {e.id.view()});
        } else if constexpr (std::is_same_v<T, UnavailableEpoch>) {
          return fill(T::kMessage, {std::to_string(e.epoch)});
        } else if constexpr (std::is_same_v<T, WrongBlobId>) {
          return fill(T::kMessage, {e.returned.view(), e.expected.view()});
        } else if constexpr (std::is_same_v<T, EncryptedBlob> || std::is_same_v<T, StorageKeyUnavailable>) {
          return fill(T::kMessage, {e.error.message()});
        } else if constexpr (std::is_same_v<T, NoStorageKey>) {
          return fill(T::kMessage, {quote_text(e.database), e.kek_id});
        } else if constexpr (std::is_same_v<T, KeyManifestTooNew>) {
          return fill(T::kMessage, {std::to_string(e.found), std::to_string(e.supported)});
        } else if constexpr (std::is_same_v<T, UnsupportedAlgorithm>) {
          return fill(T::kMessage, {quote_text(e.token)});
        } else if constexpr (std::is_same_v<T, EpochsExhausted>) {
          return std::string(T::kMessage);
        } else if constexpr (std::is_same_v<T, InvalidRootName>) {
          return fill(T::kMessage, {quote_text(e.name)});
        } else if constexpr (std::is_same_v<T, BlockingTask>) {
          return fill(T::kMessage, {e.description});
        } else if constexpr (std::is_same_v<T, UnreachableLocalStorage>) {
          return fill(T::kMessage, {utf8::lossy(e.path.native())});
        } else {
          // InvalidKeyManifest and the PostgreSQL variants: a message shown as is.
          return fill(T::kMessage, {e.message});
        }
      },
      v_);
}

}  // namespace velmor::store
