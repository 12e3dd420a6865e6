/*
 * Builds the text of a .desktop file from a jump list and writes it to disk. The text comes from
 * pure functions: links are first gathered into one flat list of actions, then printed as the main
 * group followed by one group per action. Every Exec value passes through two layers in a fixed
 * order, argument quoting and then string escaping, while names and the icon get the second layer
 * alone. The apply method holds a lock around the file work, so two applies cannot interleave.
 */
#include "platform/desktop_entry_jump_list.hpp"

#include <utility>

#include "base/files.hpp"

namespace pelm::platform {
namespace {

// The escapes of a string value of a Desktop Entry file; applied after the quoting of Exec.
std::string escape_entry_value(std::string_view text) {
  // Works in one pass over the input, so a backslash added here is never escaped again. A raw line
  // break would end the key's line and let the rest of a title be read as another entry.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool is_exec_reserved(char c) {
  // "%" is missing on purpose: doubling it is enough, and it needs no quotes.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// The quoted (when needed) argument, "%" doubled, before the string escapes.
std::string quote_exec_argument(std::string_view argument) {
  // An empty argument has to become a pair of quotes, or it would vanish from the command line.
  bool quote = argument.empty();
  for (const char c : argument)
    quote = quote || is_exec_reserved(c);
  std::string out;
  if (quote) out.push_back('"');
  for (const char c : argument) {
    if (c == '%') {
      out.append("%%");
      continue;
    }
    // Inside quotes these four characters need a backslash; other reserved ones, such as ";" or a
    // space, are covered by the quotes alone.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// Takes the whole of arguments as a single argument: "a b" becomes one quoted word, not two. Empty
// arguments add nothing, so the link starts the bare program.
std::string exec_line(const std::filesystem::path& executable, std::string_view arguments) {
  std::string line = quote_exec_argument(executable.string());
  if (!arguments.empty()) {
    line.push_back(' ');
    line.append(quote_exec_argument(arguments));
  }
  // Escaping must come last, because a reader undoes it first. For a$b the quoting gives "a\$b"
  // and this step "a\\$b"; in the other order the backslash would stay single and be lost before
  // the quotes are read.
  return escape_entry_value(line);
}

// One link after flattening. Its index in the vector becomes its identifier in the file.
struct DesktopAction {
  std::string name;
  std::string arguments;
};

}  // namespace

std::optional<std::filesystem::path> desktop_entry_file(const AppFolders& folders,
                                                        std::string_view app_id) {
  const std::optional<std::filesystem::path> data = folders.local_app_data();
  if (!data) return std::nullopt;
  // The suffix is joined as text because replace_extension would cut the last dotted part of an id
  // such as com.pelm.workbench.
  return *data / "applications" / (std::string(app_id) + ".desktop");
}

std::filesystem::path desktop_entry_icon_file(const std::filesystem::path& entry_file,
                                              std::string_view app_id, int side) {
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  // Two steps up lead from <data>/applications/x.desktop to <data>, so entry_file must lie
  // directly in the applications folder.
  return entry_file.parent_path().parent_path() / "icons" / "hicolor" / size / "apps" /
         (std::string(app_id) + ".png");
}

std::optional<std::filesystem::path> relaunch_program(const env::Environment& environment) {
  const std::optional<std::string> appimage = environment.get("APPIMAGE");
  // An empty value fails the "/" test too, so it counts as unset.
  if (!appimage || !appimage->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*appimage);
}

std::string desktop_exec_argument(std::string_view argument) {
  return escape_entry_value(quote_exec_argument(argument));
}

std::string desktop_entry_text(const DesktopEntrySettings& settings, const JumpList& list) {
  std::vector<DesktopAction> actions;
  for (const JumpListCategory& category : list.categories) {
    for (const JumpListEntry& entry : category.entries) {
      // Desktop actions have no headings: the category names the entry.
      actions.push_back({category.title + " · " + entry.title, entry.arguments});
    }
  }
  for (const JumpListEntry& task : list.tasks)
    actions.push_back({task.title, task.arguments});

  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_entry_value(settings.name) + "\n";
  text += "Exec=" + exec_line(list.executable, {}) + "\n";
  if (!settings.icon.empty()) text += "Icon=" + escape_entry_value(settings.icon) + "\n";
  text += "Terminal=false\n";
  if (!list.app_id.empty()) text += "StartupWMClass=" + escape_entry_value(list.app_id) + "\n";
  if (!actions.empty()) {
    text += "Actions=";
    // These identifiers must match the group headings written below; both loops number the same
    // vector, which keeps them in step.
    for (std::size_t i = 0; i < actions.size(); ++i)
      text += "action-" + std::to_string(i) + ";";
    text += "\n";
  }
  for (std::size_t i = 0; i < actions.size(); ++i) {
    text += "\n[Desktop Action action-" + std::to_string(i) + "]\n";
    text += "Name=" + escape_entry_value(actions[i].name) + "\n";
    text += "Exec=" + exec_line(list.executable, actions[i].arguments) + "\n";
  }
  return text;
}

DesktopEntryJumpList::DesktopEntryJumpList(DesktopEntrySettings settings)
    : settings_(std::move(settings)) {}

// The text is made before the lock is taken, since it depends on the constant settings and the
// caller's list alone. If the folder cannot be created, its error is returned and no write is
// tried.
Result<void> DesktopEntryJumpList::apply(const JumpList& list) {
  const std::string text = desktop_entry_text(settings_, list);
  const std::lock_guard lock(mutex_);
  // A bare file name has no parent, so there is no folder to create.
  if (settings_.file.has_parent_path()) {
    if (auto made = files::create_folders(settings_.file.parent_path()); !made) return made;
  }
  return files::write_file_atomic(settings_.file, text);
}

}  // namespace pelm::platform
