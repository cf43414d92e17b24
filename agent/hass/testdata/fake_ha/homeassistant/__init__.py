"""A stand-in for Home Assistant with only the calls the planted scripts make, recording what
they did so that the tests can read it back."""
