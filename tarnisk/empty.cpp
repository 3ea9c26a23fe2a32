// Keeps the stack library non-empty while no layer adds sources.
