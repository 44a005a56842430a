// Keeps the engine library non-empty while its modules are header-only.
namespace tamsel { int engine_anchor = 0; }
