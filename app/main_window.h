#pragma once

// Draws the pages of the main window for one frame.
void drawUI();
