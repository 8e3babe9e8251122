/*
 * Checks the rules a project scan applies to names and text: which path components are skipped,
 * which extension a name has, which category a path gets, and which imports are read from Python
 * and script sources. Each test runs one function over a table of inputs and compares the exact
 * result, with no filesystem involved.
 */
#include "insight/project_scan_rules.hpp"

#include <gtest/gtest.h>

namespace tarnwick::insight::project_scan {
namespace {

using Strings = std::vector<std::string>;

// A component is ignored only when its whole lower-cased name equals a listed one. "Node_Modules"
// and ".GIT" match, but "tests.py", "test", "libraries" and "my_env" do not, so prefixes and
// substrings never count, and the empty name is not ignored.
TEST(ProjectScanRules, IgnoredComponentsMatchWholeLowerCasedNames) {
    for (const char* name : {"node_modules", "Node_Modules", ".GIT", "Library", "CloudStorage", "tests", ".tarnwick",
                             "__pycache__", ".pytest_cache", "env"}) {
        EXPECT_TRUE(is_ignored_component(name)) << name;
    }
    // Unicode lower-casing: U+0130 is not "i", so this is no ignored name.
    for (const char* name : {"tests.py", "docs.py", "test", "libraries", "en", "my_env", "",
                             "\xC4\xB0"
                             "dea"}) {
        EXPECT_FALSE(is_ignored_component(name)) << name;
    }
    // A full-width S lower-cases to a full-width s, which is not "docs".
    EXPECT_FALSE(is_ignored_component("DOC\xEF\xBC\xB3"));
}

TEST(ProjectScanRules, ExtensionsAreTheLastDotPartLowerCased) {
    // The extension is the text after the last dot, lower-cased, and only listed kinds come back.
    // "x.tar.JS" gives "js" and "..py" gives "py", while ".py", "a.", "a.mjs" and "Makefile" all
    // give the empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"a.py", "py"},   {"a.PY", "py"},   {"x.tar.JS", "js"}, {"..py", "py"},   {"Main.Java", "java"},
        {".py", ""},      {"a.mjs", ""},    {"a.", ""},         {"Makefile", ""}, {"a.p\xFF", ""},
        {"a.tsx", "tsx"}, {"b.hpp", "hpp"}, {"c.cs", "cs"},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(scanned_extension(name), ext) << name;
}

TEST(ProjectScanRules, CategoryTakesTheFirstRuleThatApplies) {
    // Each row pairs a path with its expected category. The inline comments mark rows where two
    // rules apply and the earlier one wins, and the empty path falls through to "other".
    const std::pair<const char*, const char*> cases[] = {
        {"lib/main.py", "entry"},
        {"deep/ui/Program.cs", "entry"},
        {"Main.py", "other"},
        {"src/Main.py", "other"},
        {"src/core/view.rs", "core"},  // directory part: core before ui
        {"coreview.py", "ui"},         // whole path: ui before core
        {"src/builder/x.rs", "ui"},    // "builder" holds "ui"
        {"auth.py", "service"},
        {"docs.py", "other"},
        {"src/Engine/x.py", "core"},       // directory part is lower-cased
        {"src/api/windows.c", "service"},  // directory part decides before the name
        {"src/x/dataview.c", "ui"},        // whole path: ui before service
        {"anchor_tool.py", "core"},
        {"\xCE\xA9_CORE/x.rs", "core"},  // non-ASCII directory names are lower-cased too
        {"", "other"},
    };
    for (const auto& [path, category] : cases) {
        // The name handed to classify is the part after the last slash, or the whole path when
        // there is none, so for "Main.py" the path and the name are the same.
        const std::string p = path;
        const auto slash = p.rfind('/');
        const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        EXPECT_EQ(classify(p, name), category) << path;
    }
}

// Only a line that starts with "import" or "from" after leading blanks counts. The word that
// follows is taken, a comma ends it ("import os, sys" gives "os"), and repeats are kept once in
// first-seen order. "importos", comments, quoted text and the tab in "from\tx" yield nothing.
TEST(ProjectScanRules, PythonImportsTakeTheFirstWordAfterFromOrImport) {
    struct Case {
        const char* text;
        Strings imports;
    };
    const Case cases[] = {
        {"import os\nimport os\nimport sys\n", {"os", "sys"}},
        {"import os, sys\n", {"os"}},
        {"from .models import User\n", {".models"}},
        {"  \timport json\r\nfrom\tx import y\n", {"json"}},
        {"import ,,,\nimport \nfrom  \n", {}},
        {"importos\n# import x\nx = 'import y'\n", {}},
        {"def f():\n    from a.b import c\n", {"a.b"}},
        {"import a,,\nimport a", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(python_imports(c.text), c.imports) << c.text;
}

// Only lines that hold "import" or "require", even inside a string, are read, so an "export ...
// from" line gives nothing. A closed single-quoted pair is tried before a double-quoted one, and a
// pair must close on its own line. Empty modules are dropped and repeats are kept once.
TEST(ProjectScanRules, ScriptImportsTakeTheFirstQuotedPairOfImportOrRequireLines) {
    struct Case {
        const char* text;
        Strings imports;
    };
    const Case cases[] = {
        {"import x from \"./a\"; // don't\n", {"./a"}},
        {"const a = require('')\n", {}},
        {"export { a } from './b'\n", {}},
        {"import React from 'react';\nimport {x} from \"react\";\n", {"react"}},
        {"const fs = require(\"fs\")\n  import './side.css'\n", {"fs", "./side.css"}},
        {"import a from 'it\"s'\n", {"it\"s"}},
        // The single-quote pair wins even when it is not the module.
        {"import x from \"y\" // 'z'\n", {"z"}},
        {"import 'a\nimport \"b\"\r\n", {"b"}},
        {"let s = 'require(x)'\n", {"require(x)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(script_imports(c.text), c.imports) << c.text;
}

// imports_for chooses the reader by extension: "py" uses the Python rules, "tsx" uses the script
// rules, and the other listed kinds get no imports even when their text has import lines.
TEST(ProjectScanRules, OnlyPythonAndScriptSourcesHaveImports) {
    for (const char* ext : {"rs", "go", "java", "c", "cs", "h", "cpp", "hpp"}) {
        EXPECT_TRUE(imports_for(ext, "import x\nimport 'y'\n").empty()) << ext;
    }
    EXPECT_EQ(imports_for("tsx", "import 'y'\n"), Strings{"y"});
    EXPECT_EQ(imports_for("py", "import x\n"), Strings{"x"});
}

}  // namespace
}  // namespace tarnwick::insight::project_scan
