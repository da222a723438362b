// The content of the Cameras stage: for the selected camera a toolbar (name,
// measured frame rate, state, type, pause, resume or restart, settings,
// output folder) and the live preview; and three modal dialogs: adding a
// camera, changing the selected camera's settings, deleting it. The add and
// settings dialogs embed the camera settings editor, load and save camera
// configuration files and run the stream and write tests.
//
// The steps are plain functions over CameraDialogState and the shell's
// globals, so they are tested without a window; drawCamUI draws the page.
// Threading: GUI thread only. Some steps block it: the bootstrap wait,
// replacing and stopping cameras, the write test, database calls and the
// output folder opener. An added camera's first opening and the stream test
// run on threads of their own and are collected frame by frame. Locks:
// live_mtx only around g_last_preview, storage_mtx only around the
// configuration-path lookup, db_mtx around each database call (never while
// SetDbError runs), cfg_mtx around changes of cfg's texts.
#pragma once

// Draws the page; `add`, `edit` and `del` are the sidebar's requests.
void drawCamUI(bool add, bool edit, bool del);

// Tells the shutdown about the page's background work (an added camera's
// first opening, a stream test): once, on the GUI thread.
void RegisterCameraPageTasks();
