// Placeholder so a component library without sources still links.
