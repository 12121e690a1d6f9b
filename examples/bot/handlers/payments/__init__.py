"""Helpers shared by the payment plug-ins."""
