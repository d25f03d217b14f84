// The shared library is the core library linked whole; its process-wide state is built when the library is
// loaded and torn down when it is unloaded (static storage of src/api/session_state.cpp).
