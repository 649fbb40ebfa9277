#include "tools/process/typed_line.hpp"

#include <utility>

#include "common/utf.hpp"

namespace quorvel::tools::process {

std::vector<TypedLine::Submitted> TypedLine::feed(std::string_view text, bool newline, std::span<const Key> keys) {
  std::vector<Submitted> out;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      submit(out);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Tab completes, ESC starts an editing sequence, ^U, ^W, ^H, DEL and friends edit the line:
    // the shell's line is then no longer what was typed.
    if (byte < 0x20 || byte == 0x7f) uncertain_ = true;
    pending_.push_back(c);
  }
  if (!text.empty() && newline) submit(out);
  for (const Key key : keys) {
    switch (key) {
      case Key::Enter: submit(out); break;
      case Key::Backspace:
        // One character back, within the current physical line only.
        if (pending_.empty()) break;
        if (pending_.back() == '\n') {
          uncertain_ = true;
          break;
        }
        pending_.erase(common::floor_char_boundary(pending_, pending_.size() - 1));
        break;
      case Key::CtrlC:
        // The shell abandons the line, and any open quote or here-document with it.
        clear();
        break;
      case Key::CtrlD:
      case Key::CtrlZ:
        // End of input on an empty line, nothing at the end of a line; ^Z stops a foreground
        // program, not the line.
        break;
      case Key::Tab:
      case Key::Escape:
      case Key::Up:
      case Key::Down:
      case Key::Left:
      case Key::Right: uncertain_ = true; break;
    }
  }
  return out;
}

void TypedLine::submit(std::vector<Submitted>& out) {
  out.push_back(Submitted{pending_, uncertain_});
  if (leaves_command_open(pending_)) {
    pending_.push_back('\n');
  } else {
    clear();
  }
}

void TypedLine::clear() {
  pending_.clear();
  uncertain_ = false;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

struct HereDocument {
  std::string end;
  bool strip_tabs = false;
};

// Reads the word after "<<" or "<<-" (quotes removed, as the shell compares the end line).
std::string here_document_word(std::string_view text, std::size_t& i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  std::string word;
  while (i < text.size() && !ends_word(text[i])) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) {
        word.append(text.substr(i + 1));
        i = text.size();
        break;
      }
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '\\' && i + 1 < text.size()) {
      word.push_back(text[i + 1]);
      i += 2;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  return word;
}

}  // namespace

bool leaves_command_open(std::string_view text) {
  std::vector<char> open;  // '(' for $( and (, '{' for a group, '`' for a command substitution
  std::vector<HereDocument> here_documents;
  bool word_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++i;
      word_start = true;
      // The bodies of the here-documents named on this line follow it, each up to its end line.
      for (const HereDocument& document : here_documents) {
        for (;;) {
          if (i >= text.size()) return true;
          std::size_t eol = text.find('\n', i);
          if (eol == std::string_view::npos) eol = text.size();
          std::string_view line = text.substr(i, eol - i);
          if (document.strip_tabs) {
            while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
          }
          i = eol == text.size() ? eol : eol + 1;
          if (line == document.end) break;
          if (eol == text.size()) return true;
        }
      }
      here_documents.clear();
      continue;
    }
    if (c == '#' && word_start) {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return true;  // a continuation line follows
      i += 2;
      word_start = false;
      continue;
    }
    if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return true;
      i = close + 1;
      word_start = false;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) return true;
      i = j + 1;
      word_start = false;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) return true;
      i = j + 1;
      word_start = false;
      continue;
    }
    if (c == '`') {
      if (!open.empty() && open.back() == '`') {
        open.pop_back();
      } else {
        open.push_back('`');
      }
      ++i;
      word_start = false;
      continue;
    }
    if (c == '(') {
      open.push_back('(');
      ++i;
      word_start = true;
      continue;
    }
    if (c == ')') {
      if (!open.empty() && open.back() == '(') open.pop_back();
      ++i;
      word_start = true;
      continue;
    }
    if (c == '{' && word_start && (i + 1 >= text.size() || is_blank(text[i + 1]) || text[i + 1] == '\n')) {
      open.push_back('{');
      ++i;
      continue;
    }
    if (c == '}' && word_start && !open.empty() && open.back() == '{') {
      open.pop_back();
      ++i;
      word_start = false;
      continue;
    }
    if (text.substr(i, 3) == "<<<") {  // a here-string: one word, nothing to read after the line
      i += 3;
      word_start = true;
      continue;
    }
    if (text.substr(i, 2) == "<<") {
      i += 2;
      HereDocument document;
      if (i < text.size() && text[i] == '-') {
        document.strip_tabs = true;
        ++i;
      }
      document.end = here_document_word(text, i);
      here_documents.push_back(std::move(document));
      word_start = false;
      continue;
    }
    word_start = ends_word(c);
    ++i;
  }
  return !open.empty() || !here_documents.empty();
}

}  // namespace quorvel::tools::process
