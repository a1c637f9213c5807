// The shared module takes everything from the static core; this file only
// gives the library target a source of its own.
