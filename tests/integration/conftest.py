"""Shared set-up for the tests that run real frameworks, processes and a browser.

They run against the installed wheel with the ``integration`` extra; a
missing dependency skips its tests with a reason rather than failing them.
"""
