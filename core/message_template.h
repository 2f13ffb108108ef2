// fill_template: the message texts of the error types are templates with {}
// holes; this fills them. One implementation, so every error type fills its
// holes the same way: left to right, each hole taking the next argument, and
// text inside an argument is never read as a hole.
//
// A pure function; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmor {

// Replaces each {} of the template, in turn, with the next argument; holes
// beyond the arguments stay as they are.
inline std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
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

}  // namespace velmor
