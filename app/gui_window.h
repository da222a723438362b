// The main window of the program: GLFW and an OpenGL 3.3 context with Dear
// ImGui on top, opened once at start-up and closed at exit. GUI thread only.
#pragma once

struct GLFWwindow;

// Opens the main window with an OpenGL 3.3 core context and sets up Dear ImGui
// with its GLFW and OpenGL 3 back ends. Returns null when GLFW or the window
// cannot be created; nothing is left to clean up then.
GLFWwindow* initImGui();

// Shuts down the ImGui back ends and context, destroys the window and ends GLFW.
void cleanup(GLFWwindow* window);

void glfw_error_callback(int code, const char* text);
