"""Callbacks that track the cost of a run from inside a training framework.

``tarnwick.integrations.lightning.CostCallback`` is for Lightning,
``tarnwick.integrations.transformers.CostCallback`` for the Hugging Face
Trainer. Each module imports its framework, so import the one you use; the
framework comes with the extra of the same name, e.g.
``pip install 'tarnwick-cost-attribution[lightning]'``.
"""
