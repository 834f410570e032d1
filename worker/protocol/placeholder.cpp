// Keeps the library non-empty until its modules land.
namespace kestrin_worker {}
