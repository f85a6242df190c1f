// The record cache.
