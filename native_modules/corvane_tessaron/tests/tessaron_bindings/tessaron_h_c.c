/* Compiled as C: the engine's header must stay usable from C. */
#include "corvane_tessaron/tessaron.h"

#include <stddef.h>

static void on_event(const char* json, void* user_data) {
  (void)json;
  (void)user_data;
}

static void on_answer(const char* result, const char* error, const char* progress, void* user_data) {
  (void)result;
  (void)error;
  (void)progress;
  (void)user_data;
}

/* The entry points taken through their C types. */
int tessaron_h_c_entry_points_count(void) {
  void* (*create)(const char*, const char*, tessaron_event_fn, tessaron_event_fn, tessaron_event_fn, void*) =
      &tessaron_create;
  void (*command)(void*, const char*, tessaron_command_fn, void*) = &tessaron_command;
  void (*destroy)(void*) = &tessaron_destroy;
  tessaron_event_fn event = &on_event;
  tessaron_command_fn answer = &on_answer;
  return (create != NULL) + (command != NULL) + (destroy != NULL) + (event != NULL) + (answer != NULL);
}
