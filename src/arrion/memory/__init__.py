"""How much memory a step needs, and whether it fits what the process can get."""
