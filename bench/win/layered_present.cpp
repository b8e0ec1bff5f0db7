// The cost of the overlay's layered presentation on Windows: each frame the
// overlay is drawn off screen, read back and handed to the system with
// UpdateLayeredWindow. Measures that path alone at the overlay's size with
// two rows (354 x 434 pixels by default), against a plain buffer swap.
//
//   tw-layered-bench [FRAMES [WIDTH HEIGHT]]
//
// Prints the wall time and the process's CPU time per frame for each path,
// and the share of one core the layered path takes at 30 frames a second.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>

#include "ui/platform.hpp"
#include "util/environment.hpp"

namespace {

double cpu_seconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto value = [](FILETIME t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
  };
  return value(kernel) + value(user);
}

struct Figures {
  double wall_ms;
  double cpu_ms;
};

template <typename Frame>
Figures measure(int frames, Frame frame) {
  for (int i = 0; i < 10; ++i) frame(i);  // warm up
  const double cpu = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) frame(i);
  glFinish();
  const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
  return {wall.count() / frames, (cpu_seconds() - cpu) * 1000.0 / frames};
}

void draw(int i) {
  // Something that changes each frame, half see-through as the plates are.
  const float shade = static_cast<float>(i % 64) / 64.0f;
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 200 + i % 100, 138);
  glClearColor(0.08f * 0.85f * shade, 0.08f * 0.85f, 0.08f * 0.85f, 0.85f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tw::command_line_arguments(argc, argv);
  const int frames = args.size() > 1 ? std::stoi(args[1]) : 300;
  const int width = args.size() > 3 ? std::stoi(args[2]) : 354;
  const int height = args.size() > 3 ? std::stoi(args[3]) : 434;
  if (glfwInit() == GLFW_FALSE) {
    std::fputs("no window system\n", stderr);
    return 1;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* swapped = glfwCreateWindow(width, height, "layered bench: swap", nullptr, nullptr);
  GLFWwindow* layered = glfwCreateWindow(width, height, "layered bench: layered", nullptr, swapped);
  if (swapped == nullptr || layered == nullptr) {
    std::fputs("no OpenGL 3 window\n", stderr);
    return 1;
  }
  glfwMakeContextCurrent(swapped);
  glfwSwapInterval(0);
  glfwShowWindow(swapped);
  const Figures swap = measure(frames, [&](int i) {
    draw(i);
    glfwSwapBuffers(swapped);
    glfwPollEvents();
  });
  glfwHideWindow(swapped);

  glfwMakeContextCurrent(layered);
  glfwSwapInterval(0);
  auto pixels = tw::ui::platform::make_pixel_window(layered);
  if (!pixels) {
    std::fputs("no layered presentation\n", stderr);
    return 1;
  }
  glfwShowWindow(layered);
  const Figures present = measure(frames, [&](int i) {
    if (!pixels->begin_frame(width, height)) return;
    glViewport(0, 0, width, height);
    draw(i);
    pixels->end_frame();
    glfwPollEvents();
  });
  pixels.reset();

  std::printf("%d x %d, %d frames each\n", width, height, frames);
  std::printf("buffer swap:                  %.3f ms a frame, CPU %.3f ms\n", swap.wall_ms, swap.cpu_ms);
  std::printf("read back + layered present:  %.3f ms a frame, CPU %.3f ms\n", present.wall_ms, present.cpu_ms);
  std::printf("at 30 frames a second: %.1f %% of one core (buffer swap %.1f %%)\n", present.cpu_ms * 30.0 / 10.0,
              swap.cpu_ms * 30.0 / 10.0);
  glfwDestroyWindow(layered);
  glfwDestroyWindow(swapped);
  glfwTerminate();
  return 0;
}
