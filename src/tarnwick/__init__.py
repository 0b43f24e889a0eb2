"""Tarnwick: GPU memory savings for training jobs.

The cost-attribution extension is imported explicitly as
``tarnwick.cost_attribution``; importing this package does not load it.
"""
