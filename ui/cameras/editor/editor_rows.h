// The row pieces that the camera settings editor and its source rows share:
// a translated label with its help tooltip in column 0 of the editor's
// table, the text-row rule (the record takes the buffer's text only when the
// field is left after an edit) and copying a text into a caller's buffer.
//
// Threading: GUI thread, inside the editor's open table.
#pragma once

#include <cstddef>
#include <string>

// Copies at most size - 1 bytes of `text` into `buffer` and terminates it.
void CopyToBuffer(char* buffer, std::size_t size, const std::string& text);

// Next row; column 0 holds tr(label), aligned to the framed widgets, with the
// camera help text of `label` as a delayed tooltip (wrapped at 32 F); then
// column 1 with the next item 10 F wide.
void EditorRowLabel(const char* label);

// A text field over `buffer`; `field` takes the buffer's text when the field
// is deactivated after an edit. `width` 0 keeps the row's width, negative
// fills the column. True when `field` changed.
bool EditorTextField(const char* id, char* buffer, std::size_t size, std::string& field,
                     float width = 0.0f);
