"""Prints the version of the installed package; grows with the optimisers it exposes."""
import tamsel

print("tamsel", tamsel.__version__)
