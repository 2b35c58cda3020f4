"""Helpers shared between test files."""
