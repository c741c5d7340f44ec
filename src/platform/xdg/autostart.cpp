#include "platform/autostart.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/unicode.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

// One argument as the Exec key wants it. Reserved characters force double quotes, inside
// which `"`, `` ` ``, `$` and `\` take a backslash; `%` is doubled (field codes). Then the
// file format's own string escape doubles every backslash once more.
std::string exec_argument(std::string_view arg, bool always_quote) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = always_quote || arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// The value of `key` in the file's [Desktop Entry] group; empty when it has none.
std::string entry_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false;
  std::string value;
  while (std::getline(lines, line)) {
    std::string_view l = unicode::trim(line);
    if (l.starts_with("[")) {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    auto eq = l.find('=');
    if (in_entry && eq != std::string_view::npos && unicode::trim(l.substr(0, eq)) == key) {
      value = std::string(unicode::trim(l.substr(eq + 1)));  // the last one counts
    }
  }
  return value;
}

// A shell word that stands for `text` exactly: single quotes, each ' written as '\''.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

}  // namespace

Result<std::string> desktop_exec(const fs::path& program, const std::vector<std::string>& args) {
  // The program is always quoted: a path may hold anything.
  std::string line = exec_argument(program.string(), true);
  for (const auto& a : args) line += " " + exec_argument(a, false);
  if (!unicode::is_valid_utf8(line)) return fail("le chemin du programme n'est pas de l'UTF-8 valide");
  return line;
}

Autostart::Autostart(fs::path entry, fs::path program, std::vector<std::string> args, std::string name)
    : entry_(std::move(entry)), program_(std::move(program)), args_(std::move(args)), name_(std::move(name)) {}

Result<bool> Autostart::enabled() const {
  auto text = files::read(entry_);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(entry_, ec) && !ec) return false;
    return fail(text.error());
  }
  // Hidden=true means deleted; desktops that offer a switch of their own write
  // X-GNOME-Autostart-enabled=false instead. Either is the user's choice of off.
  return entry_value(*text, "Hidden") != "true" &&
         entry_value(*text, "X-GNOME-Autostart-enabled") != "false";
}

fs::path Autostart::launcher() const {
  fs::path path = entry_;
  return path.replace_extension(".sh");
}

Status Autostart::enable() {
  // The rules write "%" as "%%", yet GIO looks the program up before it reads that escape and
  // then refuses the whole entry: such a program is started through a launcher beside the entry.
  fs::path program = program_;
  std::error_code ec;
  if (program_.string().find('%') != std::string::npos) {
    program = launcher();
    if (program.string().find('%') != std::string::npos) {
      return fail("le chemin " + program.string() + " contient « % », que la session ne sait pas lire");
    }
    std::string script = "#!/bin/sh\nexec " + shell_quoted(program_.string()) + " \"$@\"\n";
    if (auto written = files::write_atomic(program, script, 0700); !written) return written;
  } else {
    fs::remove(launcher(), ec);  // one left by a program that has moved since
  }
  auto exec = desktop_exec(program, args_);
  if (!exec) return fail(exec.error());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + *exec +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return files::write_atomic(entry_, entry, 0644);
}

Status Autostart::disable() {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return fail(entry_.string() + " : " + ec.message());
  fs::remove(launcher(), ec);
  if (ec) return fail(launcher().string() + " : " + ec.message());
  return {};
}

}  // namespace sorvel::platform
