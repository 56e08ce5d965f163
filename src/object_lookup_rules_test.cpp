// Lookups of objects by class (findChild, findChildren, qobject_cast) compare
// meta-objects, and a class without Q_OBJECT has none of its own: a lookup by it matches
// on its nearest Qt base and hands back objects of other classes as if they were of the
// one named, and whatever is then called on them writes past their end. qobject_cast
// refuses such a class at compile time; findChild and findChildren do not. This test
// reads the tree so that every class a lookup names is a Qt class or one of ours whose
// definition carries Q_OBJECT, and that no lookup goes by a template parameter, which
// could be any class.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_home.h"

namespace murmurel::object_lookup_rules {
namespace {

namespace fs = std::filesystem;

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text with its comments and its string and character literals blanked out, line
// breaks kept, so that a lookup named in a comment or a message is not taken for one.
std::string codeOnly(const std::string& text) {
  std::string code = text;
  const std::size_t size = text.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < size; ++i) {
      if (code[i] != '\n') code[i] = ' ';
    }
  };
  // The run of identifier characters that ends just before `at`.
  auto wordBefore = [&](std::size_t at) {
    std::size_t start = at;
    while (start > 0 && isIdentifierChar(text[start - 1])) --start;
    return text.substr(start, at - start);
  };
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '/' && i + 1 < size && text[i + 1] == '/') {
      std::size_t end = text.find('\n', i);
      if (end == std::string::npos) end = size;
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < size && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? size : end + 2;
      blank(i, end);
      i = end;
    } else if (c == '"') {
      const std::string prefix = wordBefore(i);
      if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") {
        const std::size_t open = text.find('(', i + 1);
        if (open == std::string::npos) {
          blank(i, size);
          break;
        }
        const std::string closing = ")" + text.substr(i + 1, open - i - 1) + "\"";
        std::size_t end = text.find(closing, open + 1);
        end = end == std::string::npos ? size : end + closing.size();
        blank(i, end);
        i = end;
      } else {
        std::size_t end = i + 1;
        while (end < size && text[end] != '"' && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, size);
        blank(i, end);
        i = end;
      }
    } else if (c == '\'') {
      // A digit separator (1'000) sits inside a number; u8'a' is a literal with a prefix.
      const std::string before = wordBefore(i);
      if (!before.empty() && std::isdigit(static_cast<unsigned char>(before.front())) != 0) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < size && text[end] != '\'' && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, size);
      blank(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return code;
}

struct Token {
  std::string text;  // an identifier, a number, or one character of punctuation
  int line;
};

std::vector<Token> tokens(const std::string& code) {
  std::vector<Token> found;
  int line = 1;
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (isIdentifierChar(c)) {
      std::size_t end = i;
      while (end < code.size() && isIdentifierChar(code[end])) ++end;
      found.push_back({code.substr(i, end - i), line});
      i = end;
    } else {
      found.push_back({std::string(1, c), line});
      ++i;
    }
  }
  return found;
}

bool isIdentifier(const std::string& text) {
  return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) == 0 && isIdentifierChar(text.front());
}

// The index of the token that closes the bracket opened at `open`, or the end.
std::size_t closing(const std::vector<Token>& all, std::size_t open, const char* opening, const char* closer) {
  int depth = 0;
  for (std::size_t i = open; i < all.size(); ++i) {
    if (all[i].text == opening) ++depth;
    if (all[i].text == closer && --depth == 0) return i;
  }
  return all.size();
}

struct SourceFile {
  std::string relative;
  std::vector<Token> tokens;
};

std::vector<SourceFile> sourceFiles(const fs::path& root) {
  std::vector<SourceFile> files;
  for (const char* top : {"src", "apps", "bench"}) {
    if (!fs::exists(root / top)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      files.push_back({entry.path().lexically_relative(root).generic_string(), tokens(codeOnly(text.str()))});
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.relative < b.relative; });
  return files;
}

struct ClassDefinition {
  std::string where;  // file:line
  bool hasMetaObject;
};

// Every class and struct the tree defines, by name: a name may be defined in several
// files (test fakes in unnamed namespaces).
std::map<std::string, std::vector<ClassDefinition>> classDefinitions(const std::vector<SourceFile>& files) {
  std::map<std::string, std::vector<ClassDefinition>> classes;
  for (const SourceFile& file : files) {
    const std::vector<Token>& all = file.tokens;
    for (std::size_t i = 0; i + 2 < all.size(); ++i) {
      if (all[i].text != "class" && all[i].text != "struct") continue;
      if (i > 0 && all[i - 1].text == "enum") continue;
      if (!isIdentifier(all[i + 1].text)) continue;
      // After the name: `final`, then a base clause up to the body; a declaration, a
      // template parameter or an elaborated type name ends otherwise.
      std::size_t at = i + 2;
      if (all[at].text == "final") ++at;
      if (at < all.size() && all[at].text == ":" && at + 1 < all.size() && all[at + 1].text != ":") {
        while (at < all.size() && all[at].text != "{" && all[at].text != ";" && all[at].text != "(" &&
               all[at].text != ")" && all[at].text != "}") {
          ++at;
        }
      }
      if (at >= all.size() || all[at].text != "{") continue;
      const std::size_t end = closing(all, at, "{", "}");
      bool hasMetaObject = false;
      int depth = 0;
      for (std::size_t j = at; j < end; ++j) {
        if (all[j].text == "{") ++depth;
        if (all[j].text == "}") --depth;
        if (depth == 1 && all[j].text == "Q_OBJECT") hasMetaObject = true;
      }
      classes[all[i + 1].text].push_back({file.relative + ":" + std::to_string(all[i].line), hasMetaObject});
    }
  }
  return classes;
}

// The names the file's templates take as type parameters.
std::set<std::string> templateParameters(const std::vector<Token>& all) {
  std::set<std::string> names;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].text != "template" || all[i + 1].text != "<") continue;
    const std::size_t end = closing(all, i + 1, "<", ">");
    for (std::size_t j = i + 2; j + 1 < end; ++j) {
      if ((all[j].text == "typename" || all[j].text == "class") && isIdentifier(all[j + 1].text)) {
        names.insert(all[j + 1].text);
      }
    }
  }
  return names;
}

bool isQtClassName(const std::string& name) {
  return name.size() > 1 && name[0] == 'Q' && std::isupper(static_cast<unsigned char>(name[1])) != 0;
}

struct Lookup {
  std::string where;     // file:line
  std::string call;      // as written, e.g. "findChildren<MenuButton*>"
  std::string function;  // findChild, findChildren or qobject_cast
  std::string className;  // the class it names; empty when that is no plain class name
};

std::vector<Lookup> lookups(const SourceFile& file) {
  std::vector<Lookup> found;
  const std::vector<Token>& all = file.tokens;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    const std::string& function = all[i].text;
    if (function != "findChild" && function != "findChildren" && function != "qobject_cast") continue;
    if (all[i + 1].text != "<") continue;
    const std::size_t end = closing(all, i + 1, "<", ">");
    Lookup lookup{file.relative + ":" + std::to_string(all[i].line), function + "<", function, {}};
    // What is left of the argument once qualifiers, pointers and references are gone
    // must be a name, perhaps with its namespaces.
    std::vector<std::string> rest;
    for (std::size_t j = i + 2; j < end; ++j) {
      const std::string& text = all[j].text;
      if (isIdentifierChar(text.front()) && isIdentifierChar(lookup.call.back())) lookup.call += ' ';
      lookup.call += text;
      if (text != "const" && text != "volatile" && text != "*" && text != "&") rest.push_back(text);
    }
    lookup.call += ">";
    bool plain = !rest.empty() && isIdentifier(rest.back());
    for (std::size_t j = 0; j + 1 < rest.size() && plain; ++j) {
      plain = isIdentifier(rest[j]) || rest[j] == ":";
    }
    if (plain) lookup.className = rest.back();
    found.push_back(std::move(lookup));
  }
  return found;
}

struct Scan {
  std::vector<std::string> violations;  // one line each, file:line first
  int lookupCount = 0;
};

Scan scanTree(const fs::path& root) {
  const std::vector<SourceFile> files = sourceFiles(root);
  const std::map<std::string, std::vector<ClassDefinition>> classes = classDefinitions(files);
  Scan scan;
  for (const SourceFile& file : files) {
    const std::set<std::string> parameters = templateParameters(file.tokens);
    for (const Lookup& lookup : lookups(file)) {
      ++scan.lookupCount;
      const std::string head = lookup.where + ": " + lookup.call;
      if (lookup.className.empty()) {
        scan.violations.push_back(head + " names no class by its name; name one with Q_OBJECT");
        continue;
      }
      if (const auto ours = classes.find(lookup.className); ours != classes.end()) {
        for (const ClassDefinition& definition : ours->second) {
          if (definition.hasMetaObject) continue;
          scan.violations.push_back(head + ": " + lookup.className + " (" + definition.where +
                                    ") has no Q_OBJECT, so the lookup matches its Qt base and hands back "
                                    "objects of other classes; add Q_OBJECT or keep a pointer instead");
        }
      } else if (parameters.contains(lookup.className)) {
        // qobject_cast refuses a class without Q_OBJECT when it is instantiated.
        if (lookup.function != "qobject_cast") {
          scan.violations.push_back(head + " looks up by a template parameter, which nothing holds to a class "
                                    "with Q_OBJECT; look up QWidget or QObject and use qobject_cast<" +
                                    lookup.className + "*>, which the compiler checks");
        }
      } else if (!isQtClassName(lookup.className)) {
        scan.violations.push_back(head + ": " + lookup.className +
                                  " is neither a Qt class nor a class this tree defines");
      }
    }
  }
  return scan;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(ObjectLookupRules, EveryLookupNamesAQtClassOrOneOfOursWithItsOwnMetaObject) {
  const Scan scan = scanTree(MURMUREL_SOURCE_ROOT);
  EXPECT_GT(scan.lookupCount, 0) << "no lookup found: the scan is blind";
  EXPECT_TRUE(scan.violations.empty()) << joined(scan.violations);
}

// The checker itself, on a small tree of its own: a vacuous checker would pass the real
// tree as well.
TEST(ObjectLookupRules, ReportsEveryLookupItCannotTrust) {
  testing::TempDir tree;
  const auto write = [&](const std::string& relative, const std::string& text) {
    fs::create_directories((tree.path() / relative).parent_path());
    std::ofstream(tree.path() / relative) << text;
  };
  write("src/ui/row.h",
        "class Row final : public QAbstractButton {\n"
        "  Q_OBJECT\n"
        " public:\n"
        "  explicit Row(QWidget* parent);\n"
        "};\n"
        "class Plain : public QWidget {\n"
        "  struct Inner : QObject {\n"
        "    Q_OBJECT\n"
        "  };\n"
        "};\n"
        "enum class Shade : int { light };\n"
        "class Row;\n");
  write("src/ui/twice_test.cpp", "namespace {\nstruct Fake : QWidget {};\n}\n");
  write("src/ui/twice.h", "struct Fake : QWidget {\n  Q_OBJECT\n};\n");
  write("src/ui/view.cpp",
        "// findChildren<Plain*> in a comment, /* findChild<Plain*>() */ and in strings:\n"
        "const char* a = \"findChild<Plain*>\";\n"
        "const char* b = R\"x(findChildren<Plain*>)\" still quoted)x\";\n"
        "const int big = 1'000'000; char q = 'x';\n"
        "void f(QWidget& w) {\n"
        "  w.findChildren<Row*>();\n"
        "  w.findChild<const murmurel::Row *>();\n"
        "  w.findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);\n"
        "  w.findChildren<\n"
        "      Plain*>();\n"
        "  qobject_cast<Plain*>(&w);\n"
        "  w.findChild<Fake*>();\n"
        "  w.findChild<Unknown*>();\n"
        "  w.findChildren<std::remove_pointer_t<Row*>*>();\n"
        "}\n");
  write("apps/tool/helpers.h",
        "template <typename T, class U = QLabel>\n"
        "T* first(QWidget& root) { return root.findChild<T*>(); }\n"
        "template <typename T>\n"
        "T* cast(QObject* o) { return qobject_cast<T*>(o); }\n");
  write("bench/shade_bench.cpp", "void g(QObject& o) { o.findChildren<Shade*>(); }\n");
  write("build/ignored.cpp", "void h(QObject& o) { o.findChildren<Plain*>(); }\n");

  const Scan scan = scanTree(tree.path());
  const std::vector<std::string> expected = {
      "apps/tool/helpers.h:2: findChild<T*> looks up by a template parameter, which nothing holds to a class with "
      "Q_OBJECT; look up QWidget or QObject and use qobject_cast<T*>, which the compiler checks",
      "bench/shade_bench.cpp:1: findChildren<Shade*>: Shade is neither a Qt class nor a class this tree defines",
      "src/ui/view.cpp:9: findChildren<Plain*>: Plain (src/ui/row.h:6) has no Q_OBJECT, so the lookup matches its "
      "Qt base and hands back objects of other classes; add Q_OBJECT or keep a pointer instead",
      "src/ui/view.cpp:11: qobject_cast<Plain*>: Plain (src/ui/row.h:6) has no Q_OBJECT, so the lookup matches its "
      "Qt base and hands back objects of other classes; add Q_OBJECT or keep a pointer instead",
      "src/ui/view.cpp:12: findChild<Fake*>: Fake (src/ui/twice_test.cpp:2) has no Q_OBJECT, so the lookup matches "
      "its Qt base and hands back objects of other classes; add Q_OBJECT or keep a pointer instead",
      "src/ui/view.cpp:13: findChild<Unknown*>: Unknown is neither a Qt class nor a class this tree defines",
      "src/ui/view.cpp:14: findChildren<std::remove_pointer_t<Row*>*> names no class by its name; name one with "
      "Q_OBJECT",
  };
  EXPECT_EQ(scan.violations, expected) << joined(scan.violations);
  EXPECT_EQ(scan.lookupCount, 11);
}

}  // namespace
}  // namespace murmurel::object_lookup_rules
