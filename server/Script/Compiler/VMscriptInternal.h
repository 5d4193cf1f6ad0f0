#pragma once
// Glue between the generated scanner and parser and the compiler state.
// Not part of the compiler's public interface.
#include <cstddef>
#include <cstdint>

// Counts newlines the scanner consumed inside comments.
void VMscript_count_lines(unsigned count);
// A newline token belongs to the line it ends: it is counted when the scanner
// matches the next token (or the end of the text), so an error found at the
// newline reports the line the mistake is on.
void VMscript_newline_token();
void VMscript_begin_token();
// Keeps a copy of a token's text for the rest of the compilation; the parser's
// values point into these copies, so nothing needs freeing on an error path.
const char* VMscript_keep_text(const char* text, std::size_t length);
// Adds name as the next variable and returns its index.
int VMscript_new_variable(const char* name);
// The function definition that starts at the current address.
void VMscript_begin_function(const char* name);
