"""Language-model services for Quillon: the HTTP layer, the provider clients
and model listings (`_strategy_base`), and the generative functions
(`_generative`). Nothing here touches the network at import time."""
